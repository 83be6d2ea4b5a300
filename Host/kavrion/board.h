// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// A connected board and what can be done with it: update, verify, read, erase, checksum, info,
// start. Each operation keeps count of the chip's own flash time for the line bound.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Host/image/image.h"
#include "Host/kavrion/master.h"
#include "Host/kavrion/plan.h"
#include "Host/kavrion/xcp.h"

namespace kavrion {

struct Progress {
  const char* phase;  // "erase", "program", "verify", "read"
  std::uint64_t done;
  std::uint64_t total;
};
using ProgressFn = std::function<void(const Progress&)>;
using NoticeFn = std::function<void(const std::string&)>;

enum class VerifyMode { kChecksum, kReadback, kNone };

struct BoardInfo {
  xcp::ConnectInfo connect;
  xcp::StatusInfo status;
  xcp::ProgramStartInfo program_start;
  std::string station_id;
  std::uint32_t initial_sp = 0;
  std::uint32_t reset_handler = 0;
  std::uint32_t signature = 0;
  bool application_valid = false;
};

struct StartResult {
  bool started = false;  // false: the bootloader declined (no valid signature, or the start pin)
  std::string output;    // what the application sent at once, when it was asked to be kept
};

class Board {
 public:
  Board(Master& master, const xcp::ConnectInfo& info);

  // Erase the sectors the image touches (the vector table's first), program, end the sequence.
  // A lost answer while programming starts the update over from the erase, once, with a notice
  // that says why.
  void Flash(const image::Image& image, const ProgressFn& progress, const NoticeFn& notice = {});
  // Throws Mismatch naming the first differing ranges or addresses.
  void Verify(const image::Image& image, VerifyMode mode, const ProgressFn& progress);
  std::vector<std::uint8_t> Read(std::uint32_t address, std::uint32_t size, const ProgressFn& progress);
  // Erases whole sectors; returns what was erased. Throws BadInput outside the user area.
  Range Erase(std::uint32_t address, std::uint32_t size);
  std::uint8_t Checksum(std::uint32_t address, std::uint32_t size);
  BoardInfo Info();
  // PROGRAM_RESET. keep_output: return what a serial application sends in the first moment.
  StartResult Start(bool keep_output);

  // The chip's erase and programming time in the operations so far (data-sheet figures).
  double flash_seconds() const { return flash_seconds_; }
  Master& master() { return master_; }
  // Restarts of the update after a lost answer.
  unsigned restarts() const { return restarts_; }

 private:
  void SetMta(std::uint32_t address);
  void ProgramOnce(const FlashPlan& plan, const ProgressFn& progress);
  void Reconnect();
  std::vector<std::uint8_t> Upload(std::uint32_t address, std::uint8_t count);

  Master& master_;
  xcp::ConnectInfo info_;
  std::size_t max_cto_;     // largest command packet
  std::size_t max_upload_;  // most bytes one UPLOAD answers
  double flash_seconds_ = 0;
  unsigned restarts_ = 0;
};

}  // namespace kavrion
