// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// The XCP packets a programming master exchanges with the bootloader: building the commands and
// reading the answers. No I/O here.
#pragma once

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace kavrion::xcp {

using Packet = std::vector<std::uint8_t>;

enum Command : std::uint8_t {
  kConnect = 0xFF,
  kDisconnect = 0xFE,
  kGetStatus = 0xFD,
  kSynch = 0xFC,
  kGetId = 0xFA,
  kSetMta = 0xF6,
  kUpload = 0xF5,
  kShortUpload = 0xF4,
  kBuildChecksum = 0xF3,
  kProgramStart = 0xD2,
  kProgramClear = 0xD1,
  kProgram = 0xD0,
  kProgramReset = 0xCF,
  kProgramMax = 0xC9,
};

constexpr std::uint8_t kPositive = 0xFF;
constexpr std::uint8_t kNegative = 0xFE;
constexpr std::uint8_t kEvent = 0xFD;
constexpr std::uint8_t kEvCmdPending = 0x05;
constexpr std::uint8_t kErrCmdSynch = 0x00;
constexpr std::uint8_t kErrCmdBusy = 0x10;
constexpr std::uint8_t kErrResourceTemporaryNotAccessible = 0x33;
constexpr std::uint8_t kChecksumAdd11 = 0x01;
constexpr std::uint8_t kResourcePgm = 0x10;
constexpr std::uint8_t kProtocolLayerVersion = 0x01;
// The smallest packet every XCP slave must take, command or answer.
constexpr std::size_t kMinPacket = 8;

// An answer that is not what the command can get: wrong length, wrong code.
class ProtocolError : public std::runtime_error {
  using runtime_error::runtime_error;
};

// The board answered with an error packet.
class Refused : public std::runtime_error {
 public:
  Refused(std::uint8_t command, std::uint8_t code);
  std::uint8_t command() const { return command_; }
  std::uint8_t code() const { return code_; }

 private:
  std::uint8_t command_, code_;
};

Packet Connect();
Packet Disconnect();
Packet GetStatus();
Packet Synch();
Packet GetId();
Packet SetMta(std::uint32_t address);
Packet Upload(std::uint8_t count);
Packet ShortUpload(std::uint8_t count, std::uint32_t address);
Packet BuildChecksum(std::uint32_t size);
Packet ProgramStart();
Packet ProgramClear(std::uint32_t size);
// Up to max CTO - 2 bytes; none ends the programming sequence.
Packet Program(std::span<const std::uint8_t> data);
// Exactly max CTO - 1 bytes.
Packet ProgramMax(std::span<const std::uint8_t> data);
Packet ProgramReset();

struct ConnectInfo {
  std::uint8_t resource = 0;
  std::uint8_t comm_mode_basic = 0;
  std::uint8_t max_cto = 0;
  std::uint16_t max_dto = 0;
  std::uint8_t protocol_version = 0;
  std::uint8_t transport_version = 0;
};
struct StatusInfo {
  std::uint8_t session_status = 0;
  std::uint8_t protection = 0;
  std::uint16_t configuration_id = 0;
};
struct ProgramStartInfo {
  std::uint8_t comm_mode_pgm = 0;
  std::uint8_t max_cto_pgm = 0;
  std::uint8_t max_bs_pgm = 0;
  std::uint8_t min_st_pgm = 0;
  std::uint8_t queue_size_pgm = 0;
};

// What came back to a CONNECT: the bootloader's answer, or a running application's in its place (the
// kit's update listener): about to reset into the bootloader (the event EV_CMD_PENDING), busy for
// now (ERR_CMD_BUSY), or refusing (ERR_RESOURCE_TEMPORARY_NOT_ACCESSIBLE). Anything else is noise:
// an application's output, or the tail of an old answer.
struct ConnectReply {
  enum class Kind { kNothing, kConnected, kHandingOver, kBusy, kRefused };
  Kind kind = Kind::kNothing;
  ConnectInfo info;       // kConnected
  std::uint8_t code = 0;  // kBusy, kRefused: the error code
};
ConnectReply ParseConnectReply(std::span<const std::uint8_t> answer);

// Each takes the whole answer to its command: throws Refused for an error packet and
// ProtocolError for anything malformed.
void ExpectOk(std::uint8_t command, std::span<const std::uint8_t> answer);
ConnectInfo ParseConnect(std::span<const std::uint8_t> answer);
StatusInfo ParseStatus(std::span<const std::uint8_t> answer);
// The length of the identification, to be read with UPLOAD.
std::uint32_t ParseGetId(std::span<const std::uint8_t> answer);
// The bytes read.
std::vector<std::uint8_t> ParseUpload(std::span<const std::uint8_t> answer, std::uint8_t count);
std::uint8_t ParseChecksum(std::span<const std::uint8_t> answer);
ProgramStartInfo ParseProgramStart(std::span<const std::uint8_t> answer);
// What makes a board's CONNECT answer one this master cannot program through, on a link that
// carries at most link_max bytes a packet: the value named, and why. Empty when nothing does.
std::string ConnectProblem(const ConnectInfo& info, std::size_t link_max);
// The same for PROGRAM_START's MAX_CTO_PGM, against the session's max CTO.
std::string ProgramStartProblem(const ProgramStartInfo& info, std::size_t max_cto);
// SYNCH is answered by the error packet ERR_CMD_SYNCH; true when this is that answer.
bool IsSynchAnswer(std::span<const std::uint8_t> answer);

std::string CommandName(std::uint8_t command);
// What an error code means, and what the user can do about it.
std::string ErrorText(std::uint8_t code);
std::string ErrorHint(std::uint8_t command, std::uint8_t code);

}  // namespace kavrion::xcp
