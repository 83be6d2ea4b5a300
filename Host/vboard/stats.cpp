// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
#include "Host/vboard/stats.h"

#include <algorithm>
#include <bit>

#include <fmt/core.h>

namespace vboard {

namespace {
// Sorts cycle counts into histograms with logarithmic buckets and words a run's figures as lines
// of text. PassStats::Entry feeds the differences between successive entry times to Add. Index
// maps a value to its bucket and LowerBound maps the bucket back to its smallest value; Quantile
// and Octaves rest on the two agreeing. Report reads the histograms through PassLines.
constexpr double kReferenceHz = 48e6;  // a Cortex-M0 at the bootloader's 48 MHz
}

// For 100 the octave is 6 and sub is (100 >> 1) - 32 = 18, so the index is 32 + 32 + 18 = 82,
// shared with 101. The largest 64-bit value lands in 1919, the last bucket.
unsigned Histogram::Index(std::uint64_t value) {
  if (value < kSub) return static_cast<unsigned>(value);
  const unsigned octave = static_cast<unsigned>(std::bit_width(value)) - 1;  // kSubBits and up
  const unsigned sub = static_cast<unsigned>(value >> (octave - kSubBits)) - kSub;
  return kSub + (octave - kSubBits) * kSub + sub;
}

// Undoes Index: 82 gives octave 6 and sub 18, and (32 + 18) << 1 is 100.
std::uint64_t Histogram::LowerBound(unsigned index) {
  if (index < kSub) return index;
  const unsigned octave = (index - kSub) / kSub + kSubBits;
  const std::uint64_t sub = (index - kSub) % kSub;
  return (kSub + sub) << (octave - kSubBits);
}

void Histogram::Add(std::uint64_t value) {
  ++counts_[Index(value)];
  // Has to run before count_ goes up: min_ starts at 0, which would otherwise beat every first
  // value.
  min_ = count_ == 0 ? value : std::min(min_, value);
  max_ = std::max(max_, value);
  ++count_;
}

std::uint64_t Histogram::Quantile(double q) const {
  if (count_ == 0) return 0;
  // With four values, q = 0.5 gives rank 2, the third smallest. q = 1 would give a rank one past
  // the end, hence the min.
  const auto rank = std::min(count_ - 1, static_cast<std::uint64_t>(std::clamp(q, 0.0, 1.0) * count_));
  if (rank == count_ - 1) return max_;
  std::uint64_t below = 0;
  for (unsigned i = 0; i < kBuckets; ++i) {
    below += counts_[i];
    // The clamp lifts the bound of the lowest used bucket to min_, which makes rank 0 exact.
    if (below > rank) return std::clamp(LowerBound(i), min_, max_);
  }
  return max_;
}

std::vector<std::pair<std::uint64_t, std::uint64_t>> Histogram::Octaves() const {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
  if (count_ == 0) return out;
  const unsigned lowest = min_ < 2 ? 0 : std::bit_width(min_) - 1, highest = max_ < 2 ? 0 : std::bit_width(max_) - 1;
  // Empty octaves in between get an entry too, so octave - lowest can serve as the index below.
  for (unsigned octave = lowest; octave <= highest; ++octave) out.emplace_back(octave == 0 ? 0 : 1ull << octave, 0);
  for (unsigned i = 0; i < kBuckets; ++i) {
    const std::uint64_t low = LowerBound(i);
    if (counts_[i] != 0) out[(low < 2 ? 0 : std::bit_width(low) - 1) - lowest].second += counts_[i];
  }
  return out;
}

void PassStats::Entry(std::uint64_t now, bool receiving) {
  // The first entry, or the first after Restart, only sets the starting point. A time that has not
  // moved forward is not counted.
  if (last_ && now > *last_) {
    all_.Add(now - *last_);
    if (receiving) receiving_.Add(now - *last_);
  }
  last_ = now;
}

namespace {

std::vector<std::string> PassLines(const char* what, const Histogram& h) {
  std::vector<std::string> lines;
  lines.push_back(fmt::format("stats: {}: {}, cycles min {} / median {} / max {}", what, h.count(), h.min(),
                              h.Quantile(0.5), h.max()));
  if (h.count() == 0) return lines;
  std::string spread;
  // For low = 64 the range reads 64-127. At 2^63 the doubling wraps to 0 and the subtraction gives
  // the largest 64-bit value, the right end.
  for (const auto& [low, n] : h.Octaves())
    spread += fmt::format("{}{}-{} {}", spread.empty() ? "" : ", ", low, low < 2 ? 1 : 2 * low - 1, n);
  lines.push_back(fmt::format("stats: {}, cycles by power of two: {}", what, spread));
  return lines;
}

}  // namespace

std::vector<std::string> Report(const RunFigures& run, const std::optional<PassStats>& passes) {
  std::vector<std::string> lines;
  // Keeps the divisions below from dividing by zero.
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
  for (auto& line : PassLines("main-loop passes", passes->All())) lines.push_back(std::move(line));
  for (auto& line : PassLines("passes while receiving", passes->WhileReceiving())) lines.push_back(std::move(line));
  return lines;
}

}  // namespace vboard
