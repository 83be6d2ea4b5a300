/*
 * Collects the lengths of main-loop passes in cycles and turns them, with the totals of a run,
 * into printable lines. Entry stores the distance between successive entries, and Figures reduces
 * such a list to count, minimum, median and maximum when Report asks for it.
 */
#include "Host/vboard/stats.h"

#include <algorithm>

#include <fmt/core.h>

namespace vboard {

namespace {
constexpr double kReferenceHz = 48e6;  // a Cortex-M0 at the bootloader's 48 MHz
}

// Entries at 100, 350 and 600 give two passes of 250. The first entry after the start or a Restart
// only sets the reference point.
void PassStats::Entry(std::uint64_t now, bool receiving) {
  if (last_ && now > *last_) {
    all_.push_back(now - *last_);
    if (receiving) receiving_.push_back(now - *last_);
  }
  last_ = now;
}

// Takes its own copy, so sorting leaves the recorded order alone. An empty list gives zeros, and
// an even count takes the upper middle value: 10, 20, 30, 40 gives 30.
PassFigures PassStats::Figures(std::vector<std::uint64_t> passes) {
  PassFigures f;
  f.count = passes.size();
  if (passes.empty()) return f;
  std::sort(passes.begin(), passes.end());
  f.min = passes.front();
  f.median = passes[passes.size() / 2];
  f.max = passes.back();
  return f;
}

std::vector<std::string> Report(const RunFigures& run, const std::optional<PassStats>& passes) {
  std::vector<std::string> lines;
  // Keeps the divisions below finite when no wall time was measured.
  const double wall = run.wall_s > 0 ? run.wall_s : 1e-9;
  lines.push_back(fmt::format("stats: {} instructions, {} cycles, {:.3f} ms virtual time in {:.3f} s", run.instructions,
                              run.cycles, run.virtual_s * 1e3, run.wall_s));
  lines.push_back(fmt::format("stats: {:.1f} million instructions/s, {:.2f}x real time ({:.2f}x a 48 MHz Cortex-M0)",
                              run.instructions / wall / 1e6, run.virtual_s / wall, run.cycles / wall / kReferenceHz));
  lines.push_back(fmt::format("stats: {} flash operations", run.flash_operations));
  lines.push_back(fmt::format("stats: waiting for hosts: serial {:.3f} ms, CAN {:.3f} ms of virtual time",
                              run.serial_host_wait_s * 1e3, run.can_host_wait_s * 1e3));
  if (!passes) {
    lines.push_back("stats: main-loop passes: no pass symbol in the firmware");
    return lines;
  }
  const PassFigures all = passes->All(), rx = passes->WhileReceiving();
  lines.push_back(fmt::format("stats: main-loop passes: {}, cycles min {} / median {} / max {}", all.count, all.min,
                              all.median, all.max));
  lines.push_back(fmt::format("stats: passes while receiving: {}, cycles min {} / median {} / max {}", rx.count, rx.min,
                              rx.median, rx.max));
  return lines;
}

}  // namespace vboard
