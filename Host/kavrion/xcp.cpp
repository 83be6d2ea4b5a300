// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
#include "Host/kavrion/xcp.h"

#include <fmt/core.h>

namespace kavrion::xcp {

namespace {

// Builds XCP command packets as plain byte vectors and decodes the answers to them, keeping no
// state between calls. The parsers first pass the answer through Expect, which sorts it into
// positive, refused or malformed, and then pick fields at fixed offsets; ParseConnectReply instead
// turns failures into a kind. Multi-byte fields are little-endian both ways, which is why
// ConnectProblem has to accept the board before later packets make sense. The problem functions
// return text, empty when all is well, and the last functions word commands and error codes for
// the user.
void PutU32(Packet& p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

std::uint32_t U32(std::span<const std::uint8_t> b, std::size_t at) {
  // The top byte is widened before its shift: as a promoted int, a value of 0x80 or more would be
  // shifted into the sign bit.
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

// A positive answer of at least `length` bytes, or the error it is.
void Expect(std::uint8_t command, std::span<const std::uint8_t> answer, std::size_t length) {
  // This comes before the length check because an error packet can be 2 bytes long and would
  // otherwise be reported as a short answer. A lone 0xFE has no code to report and falls through
  // to the ProtocolError below.
  if (answer.size() >= 2 && answer[0] == kNegative) throw Refused(command, answer[1]);
  if (answer.empty() || answer[0] != kPositive)
    throw ProtocolError(fmt::format("{}: the answer is not an XCP response", CommandName(command)));
  // Only a minimum is enforced, so trailing bytes, such as padding, are accepted and ignored.
  if (answer.size() < length)
    throw ProtocolError(
        fmt::format("{}: answer of {} bytes, {} expected", CommandName(command), answer.size(), length));
}

}  // namespace

Refused::Refused(std::uint8_t command, std::uint8_t code)
    : std::runtime_error(fmt::format("{} refused: {}", CommandName(command), ErrorText(code))),
      command_(command),
      code_(code) {}

Packet Connect() { return {kConnect, 0x00}; }
Packet Disconnect() { return {kDisconnect}; }
Packet GetStatus() { return {kGetStatus}; }
Packet Synch() { return {kSynch}; }
Packet GetId() { return {kGetId, 0x00}; }

Packet SetMta(std::uint32_t address) {
  // Three filler bytes put the address at offset 4. Address 0x08002800 gives F6 00 00 00 00 28 00
  // 08.
  Packet p{kSetMta, 0, 0, 0};
  PutU32(p, address);
  return p;
}

Packet Upload(std::uint8_t count) { return {kUpload, count}; }

Packet ShortUpload(std::uint8_t count, std::uint32_t address) {
  Packet p{kShortUpload, count, 0, 0};
  PutU32(p, address);
  return p;
}

Packet BuildChecksum(std::uint32_t size) {
  Packet p{kBuildChecksum, 0, 0, 0};
  PutU32(p, size);
  return p;
}

Packet ProgramStart() { return {kProgramStart}; }

Packet ProgramClear(std::uint32_t size) {
  Packet p{kProgramClear, 0, 0, 0};  // mode 0: absolute access, from the MTA
  PutU32(p, size);
  return p;
}

Packet Program(std::span<const std::uint8_t> data) {
  // The count is a single byte, so the caller must keep data within 255 bytes as well as within
  // the packet limit. Empty data yields D0 00, the packet that ends the sequence.
  Packet p{kProgram, static_cast<std::uint8_t>(data.size())};
  p.insert(p.end(), data.begin(), data.end());
  return p;
}

Packet ProgramMax(std::span<const std::uint8_t> data) {
  // No count is sent, so the length is implied by the packet size: with a max CTO of 8 this
  // carries 7 bytes where PROGRAM carries 6.
  Packet p{kProgramMax};
  p.insert(p.end(), data.begin(), data.end());
  return p;
}

Packet ProgramReset() { return {kProgramReset}; }

void ExpectOk(std::uint8_t command, std::span<const std::uint8_t> answer) { Expect(command, answer, 1); }

ConnectInfo ParseConnect(std::span<const std::uint8_t> answer) {
  Expect(kConnect, answer, 8);
  ConnectInfo info{.resource = answer[1],
                   .comm_mode_basic = answer[2],
                   .max_cto = answer[3],
                   .max_dto = static_cast<std::uint16_t>(answer[4] | answer[5] << 8),
                   .protocol_version = answer[6],
                   .transport_version = answer[7]};
  return info;
}

// Never throws for an unexpected answer: whatever matches no known reply comes back as kNothing,
// so a caller can keep listening. The three short replies must be exactly 2 bytes and are tested
// first, since ParseConnect would throw for them. For example, FE 10 is kBusy, while FE 20 raises
// Refused inside and ends as kNothing.
ConnectReply ParseConnectReply(std::span<const std::uint8_t> answer) {
  using Kind = ConnectReply::Kind;
  if (answer.size() == 2 && answer[0] == kEvent && answer[1] == kEvCmdPending)
    return {.kind = Kind::kHandingOver, .info = {}, .code = 0};
  if (answer.size() == 2 && answer[0] == kNegative && answer[1] == kErrCmdBusy)
    return {.kind = Kind::kBusy, .info = {}, .code = answer[1]};
  if (answer.size() == 2 && answer[0] == kNegative && answer[1] == kErrResourceTemporaryNotAccessible)
    return {.kind = Kind::kRefused, .info = {}, .code = answer[1]};
  try {
    return {.kind = Kind::kConnected, .info = ParseConnect(answer), .code = 0};
  } catch (const ProtocolError&) {
  } catch (const Refused&) {
  }
  return {};
}

StatusInfo ParseStatus(std::span<const std::uint8_t> answer) {
  // Byte 3 is skipped; the configuration ID is the little-endian pair at 4 and 5.
  Expect(kGetStatus, answer, 6);
  return {.session_status = answer[1],
          .protection = answer[2],
          .configuration_id = static_cast<std::uint16_t>(answer[4] | answer[5] << 8)};
}

std::uint32_t ParseGetId(std::span<const std::uint8_t> answer) {
  Expect(kGetId, answer, 8);
  return U32(answer, 4);
}

std::vector<std::uint8_t> ParseUpload(std::span<const std::uint8_t> answer, std::uint8_t count) {
  // The marker byte comes first, so the answer must hold count + 1 bytes. With count 3 and an
  // 8-byte answer, bytes 1 to 3 are returned and the rest dropped.
  Expect(kUpload, answer, 1u + count);
  return {answer.begin() + 1, answer.begin() + 1 + count};
}

std::uint8_t ParseChecksum(std::span<const std::uint8_t> answer) {
  Expect(kBuildChecksum, answer, 8);
  // The type is checked before the value, because the same 32-bit field would mean something else
  // under another checksum algorithm.
  if (answer[1] != kChecksumAdd11)
    throw ProtocolError(fmt::format("BUILD_CHECKSUM: checksum type 0x{:02X}, only ADD_11 (0x01) is known", answer[1]));
  const std::uint32_t value = U32(answer, 4);
  // ADD_11 sums bytes into a byte, so a larger value is rejected rather than cut: 0x1A5 would
  // otherwise pass as 0xA5.
  if (value > 0xFF) throw ProtocolError(fmt::format("BUILD_CHECKSUM: ADD_11 value 0x{:X} exceeds 8 bits", value));
  return static_cast<std::uint8_t>(value);
}

ProgramStartInfo ParseProgramStart(std::span<const std::uint8_t> answer) {
  Expect(kProgramStart, answer, 7);
  return {.comm_mode_pgm = answer[2],
          .max_cto_pgm = answer[3],
          .max_bs_pgm = answer[4],
          .min_st_pgm = answer[5],
          .queue_size_pgm = answer[6]};
}

namespace {

std::string SizeProblem(const char* name, unsigned value, std::size_t most, const char* most_is) {
  // Both limits are inclusive: with most at 8, only a value of exactly 8 passes.
  if (value < kMinPacket)
    return fmt::format("the board declares {} {}, below the protocol's minimum of {}", name, value, kMinPacket);
  if (value > most) return fmt::format("the board declares {} {}, more than {} ({})", name, value, most_is, most);
  return {};
}

}  // namespace

std::string ConnectProblem(const ConnectInfo& info, std::size_t link_max) {
  if (info.protocol_version != kProtocolLayerVersion)
    return fmt::format("the board speaks XCP protocol layer version {}; kavrion knows version {} only",
                       info.protocol_version, kProtocolLayerVersion);
  if ((info.resource & kResourcePgm) == 0)
    return fmt::format("the board offers no programming: its RESOURCE byte 0x{:02X} lacks PGM (0x{:02X})",
                       info.resource, kResourcePgm);
  // Byte order other than Intel, or an address granularity other than bytes, would change every
  // field and address this master sends; no such board speaks our programming sequence.
  if (info.comm_mode_basic & 0x07)
    return fmt::format(
        "the board declares communication mode 0x{:02X} (Motorola byte order or an address granularity above "
        "bytes); kavrion speaks Intel byte order with byte addresses only",
        info.comm_mode_basic);
  // The sizes are judged after the byte order, as ParseConnect has already read MAX_DTO as
  // little-endian: a Motorola board's 00 08 would show up here as 2048 and hide the real reason.
  if (auto p = SizeProblem("MAX_CTO", info.max_cto, link_max, "the link carries"); !p.empty()) return p;
  return SizeProblem("MAX_DTO", info.max_dto, link_max, "the link carries");
}

std::string ProgramStartProblem(const ProgramStartInfo& info, std::size_t max_cto) {
  // The programming packet size may be smaller than the session's max CTO but not larger.
  return SizeProblem("MAX_CTO_PGM", info.max_cto_pgm, max_cto, "its MAX_CTO on this link");
}

// Test a SYNCH answer with this and not with ExpectOk, which would throw Refused for the very
// answer that means success.
bool IsSynchAnswer(std::span<const std::uint8_t> answer) {
  return answer.size() >= 2 && answer[0] == kNegative && answer[1] == kErrCmdSynch;
}

std::string CommandName(std::uint8_t command) {
  switch (command) {
    case kConnect: return "CONNECT";
    case kDisconnect: return "DISCONNECT";
    case kGetStatus: return "GET_STATUS";
    case kSynch: return "SYNCH";
    case kGetId: return "GET_ID";
    case kSetMta: return "SET_MTA";
    case kUpload: return "UPLOAD";
    case kShortUpload: return "SHORT_UPLOAD";
    case kBuildChecksum: return "BUILD_CHECKSUM";
    case kProgramStart: return "PROGRAM_START";
    case kProgramClear: return "PROGRAM_CLEAR";
    case kProgram: return "PROGRAM";
    case kProgramReset: return "PROGRAM_RESET";
    case kProgramMax: return "PROGRAM_MAX";
    // An unlisted command still gets a printable name, so building an error message does not
    // itself fail.
    default: return fmt::format("command 0x{:02X}", command);
  }
}

std::string ErrorText(std::uint8_t code) {
  switch (code) {
    case 0x00: return "synchronisation (ERR_CMD_SYNCH)";
    case 0x10: return "the board is still busy with the previous command (ERR_CMD_BUSY)";
    case 0x20: return "the board does not know this command (ERR_CMD_UNKNOWN)";
    case 0x21: return "the command's syntax is wrong (ERR_CMD_SYNTAX)";
    case 0x22: return "a size or value is out of range (ERR_OUT_OF_RANGE)";
    case 0x23: return "the memory is write protected (ERR_WRITE_PROTECTED)";
    case 0x24: return "the memory cannot be accessed (ERR_ACCESS_DENIED)";
    case 0x25: return "access locked: the resource needs seed and key (ERR_ACCESS_LOCKED)";
    case 0x29: return "the command came out of sequence (ERR_SEQUENCE)";
    case 0x31: return "the board could not carry out the command (ERR_GENERIC)";
    case 0x33: return "not possible at the moment (ERR_RESOURCE_TEMPORARY_NOT_ACCESSIBLE)";
    default: return fmt::format("error code 0x{:02X}", code);
  }
}

std::string ErrorHint(std::uint8_t command, std::uint8_t code) {
  // Only a running application answers CONNECT with an error, through the kit's update listener.
  if (command == kConnect && (code == kErrCmdBusy || code == kErrResourceTemporaryNotAccessible))
    return "the application running on the board does not let the update in now (its update listener "
           "said so); try again when it allows it, or reset the board into the bootloader";
  switch (code) {
    case 0x10: return "another host may be talking to the board; run one tool at a time";
    case 0x20:
      return command == kUpload || command == kShortUpload
                 ? "this bootloader was built without upload support, so it cannot be read back"
                 : "is this a Kavrion bootloader? Check the link and the board";
    case 0x22: return "the packet was larger than the board allows on this link; this is a fault of the tool";
    case 0x31:
      // The same generic error gets the flash range hint only for commands that erase or write;
      // for others the address range says nothing.
      if (command == kProgramClear || command == kProgram || command == kProgramMax)
        return "only 0x08002800-0x0803FFFF can be erased and programmed; inside it, a repeated failure means "
               "the flash cannot be erased or programmed there (worn or protected)";
      return "the command failed on the board";
    default: return "";
  }
}

}  // namespace kavrion::xcp
