// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// Figures of a run: speed of the emulation and the cycles of the bootloader's main-loop passes,
// measured from one entry of the pass function to the next.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vboard {

// Counts of values in buckets of fixed relative width: a board runs for days, some 300 000 passes a
// virtual second, so the passes are counted, not kept. Values below 32 have a bucket each; above,
// each power of two is cut into 32 buckets, so a bucket's lower bound is within 1/32 of any value in it.
class Histogram {
 public:
  void Add(std::uint64_t value);
  std::uint64_t count() const { return count_; }
  std::uint64_t min() const { return min_; }  // 0 with no values
  std::uint64_t max() const { return max_; }
  // The value of rank q * count (q in [0, 1]): the lowest and the highest exactly, the others as
  // the lower bound of their bucket (exact below 32, within 1/32 above).
  std::uint64_t Quantile(double q) const;
  // The counts by power of two, [2^k, 2^(k+1)) (bucket 0 holds 0 and 1), from the lowest to the
  // highest one that holds a value.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> Octaves() const;

 private:
  static constexpr unsigned kSubBits = 5;
  static constexpr unsigned kSub = 1u << kSubBits;
  static constexpr unsigned kBuckets = kSub + (64 - kSubBits) * kSub;
  static unsigned Index(std::uint64_t value);
  static std::uint64_t LowerBound(unsigned index);

  std::array<std::uint64_t, kBuckets> counts_{};
  std::uint64_t count_ = 0, min_ = 0, max_ = 0;
};

class PassStats {
 public:
  // A pass starts at cycle now; receiving: input for the firmware was arriving or waiting then,
  // so the pass that just ended had to be shorter than one character or frame time.
  void Entry(std::uint64_t now, bool receiving);
  // The clock restarts (a reset): the pass in progress is not a pass.
  void Restart() { last_.reset(); }

  const Histogram& All() const { return all_; }
  const Histogram& WhileReceiving() const { return receiving_; }

 private:
  std::optional<std::uint64_t> last_;
  Histogram all_, receiving_;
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
