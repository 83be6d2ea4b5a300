// Figures of a run: speed of the emulation and the cycles of the bootloader's main-loop passes,
// measured from one entry of the pass function to the next.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vboard {

struct PassFigures {
  std::size_t count = 0;
  std::uint64_t min = 0, median = 0, max = 0;
};

class PassStats {
 public:
  // A pass starts at cycle now; receiving: input for the firmware was arriving or waiting then,
  // so the pass that just ended had to be shorter than one character or frame time.
  void Entry(std::uint64_t now, bool receiving);
  // The clock restarts (a reset): the pass in progress is not a pass.
  void Restart() { last_.reset(); }

  PassFigures All() const { return Figures(all_); }
  PassFigures WhileReceiving() const { return Figures(receiving_); }

 private:
  static PassFigures Figures(std::vector<std::uint64_t> passes);

  std::optional<std::uint64_t> last_;
  std::vector<std::uint64_t> all_, receiving_;
};

struct RunFigures {
  std::uint64_t instructions = 0;
  std::uint64_t cycles = 0;
  double virtual_s = 0;
  double wall_s = 0;
  std::uint64_t flash_operations = 0;
  double serial_host_wait_s = 0, can_host_wait_s = 0;
};

// The lines --stats prints.
std::vector<std::string> Report(const RunFigures& run, const std::optional<PassStats>& passes);

}  // namespace vboard
