// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// What the user sees while boards are worked on: a progress bar per board on a terminal, plain
// lines otherwise, nothing but errors with --quiet; the frame trace; results on standard output.
#pragma once

#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "Host/cli/trace.h"
#include "Host/kavrion/board.h"
#include "Host/kavrion/link.h"

namespace kavrion::cli {

class Reporter {
 public:
  enum class Mode { kTerminal, kPlain, kQuiet };

  Reporter(Mode mode, bool results_on_stdout, std::vector<std::string> names);
  ~Reporter();
  Reporter(const Reporter&) = delete;
  Reporter& operator=(const Reporter&) = delete;
  // Leaves the last state of every line on the screen; what follows is printed below it.
  void Finish();

  // A line about one board (standard error). With one board on a terminal it takes the place of the
  // progress bar, which comes back with the next progress.
  void Notice(std::size_t board, const std::string& text);
  // An error is shown even with --quiet, below the progress bar as it stood.
  void Error(std::size_t board, const std::string& text);
  void Update(std::size_t board, const Progress& progress);
  // A result for standard output (info, checksum, the final line), unless JSON is asked for.
  void Result(const std::string& text);
  // What the application sends (--monitor), on standard output as it comes, whatever the mode.
  void Output(std::string_view text);
  // A frame with what it means (see TraceWords); a line that was no frame shows its words alone.
  void Trace(const Link& link, const char* direction, std::span<const std::uint8_t> bytes, const TraceLine& line);

 private:
  struct Line {
    std::string phase;
    Clock::time_point phase_start;
    std::uint64_t last_step = 0;
    std::uint64_t done = 0, total = 0;
    std::optional<Clock::time_point> estimate_from;  // an erase under way since then: its bar is estimated
    std::string text;
  };
  std::string BarText(const Line& line, Clock::time_point now) const;
  void StartTicker();
  void StopTicker();
  void Redraw(bool force);
  void Clear();
  void EndOutputLine();
  std::string Label(std::size_t board) const;

  Mode mode_;
  bool results_on_stdout_;
  std::vector<std::string> names_;
  std::vector<Line> lines_;
  std::size_t name_width_ = 0;
  std::size_t drawn_ = 0;
  bool finished_ = false;
  bool output_line_open_ = false;  // the application's last text did not end its line
  Clock::time_point last_draw_{};
  Clock::time_point trace_start_ = Clock::now();
  std::mutex mutex_;
  // Redraws the estimated bars while nothing else does (the board is silent until its erase ends).
  std::thread ticker_;
  std::condition_variable ticker_wake_;
  bool stop_ticker_ = false;
};

}  // namespace kavrion::cli
