// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// What each command does with one board, and the record of it for the summary and the JSON.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "Host/cli/reporter.h"
#include "Host/image/image.h"
#include "Host/kavrion/board.h"
#include "Host/kavrion/connect.h"
#include "Host/kavrion/link_address.h"

namespace kavrion::cli {

struct BoardRecord {
  std::string link;
  int status = 0;
  std::string error;
  std::string hint;
  double seconds = 0;  // the work itself, connecting not included
  double connect_seconds = 0;
  std::uint64_t bytes = 0;   // bytes moved by the work
  double line_seconds = 0;   // line time of every frame of the work
  double flash_seconds = 0;  // the chip's erase and programming time
  double host_seconds = 0;   // the tool's own time between an answer and the next request
  std::uint64_t requests = 0, retries = 0, restarts = 0;
  nlohmann::json details = nlohmann::json::object();

  double bound() const { return line_seconds + flash_seconds; }
  // A board whose flash is quicker than the data sheet's times ends within the bound; the fraction
  // then stays at 1 and faster_than_bound says so.
  bool faster_than_bound() const { return seconds > 0 && bound() > seconds; }
  double efficiency() const { return seconds > 0 ? std::min(1.0, bound() / seconds) : 0; }
  nlohmann::json ToJson() const;
};

// What a command leaves the board running: the application when it was running before (the
// bootloader had to be reached through it or a reset), else the bootloader; or as asked.
enum class After { kAsFound, kStart, kStay };

struct Settings {
  CanIds can_ids;
  After after = After::kAsFound;
  ConnectOptions connect;
  bool trace = false;
  std::optional<double> monitor_seconds;  // set: monitor; <= 0: until Ctrl-C
  bool monitor = false;
};

// Runs on a connected board; fills the record's details and bytes, reports progress. A job that
// decides itself what the board runs afterwards (flash, start) says so in details["after"];
// otherwise the board is left as Settings::after asks.
using Job = std::function<void(Board& board, BoardRecord& record, Reporter& reporter, std::size_t index)>;

// Opens the link, connects, runs the job; every failure ends up in the record with its status.
BoardRecord RunOnBoard(const std::string& link, std::size_t index, const Settings& settings, const Job& job,
                       Reporter& reporter);

Job FlashJob(const image::Image& image, VerifyMode verify, bool start, const Settings& settings);
Job VerifyJob(const image::Image& image, VerifyMode mode);
Job ReadJob(std::uint32_t address, std::uint32_t size, const std::string& out);
Job EraseJob(std::uint32_t address, std::uint32_t size);
Job ChecksumJob(std::uint32_t address, std::uint32_t size);
Job InfoJob();
Job StartJob(const Settings& settings);

// The closing line of a transfer: bytes, time, B/s, and the fraction of the link's bound reached.
std::string TransferLine(const BoardRecord& record, const char* verb);

}  // namespace kavrion::cli
