// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
#include "Chip/clock.h"

#include <numeric>

namespace chip {

// Moves the cycle count up to a requested time and restarts the time scale at each change of
// frequency.
void Clock::AdvanceToPs(std::uint64_t ps) {
  const std::uint64_t now = NowPs();
  if (ps <= now) return;
  // Rounding up gives the first cycle not before ps: at 48 MHz the ratio is 62500/3, so 10,000 ps
  // take one cycle.
  const std::uint64_t target = base_cycles_ + Scale(ps - base_ps_, ps_per_cycle_den_, ps_per_cycle_num_, true);
  if (target > cycles_) cycles_ = target;
}

void Clock::SetHz(std::uint32_t hz) {
  if (hz == hz_ || hz == 0) return;
  base_ps_ = NowPs();
  base_cycles_ = cycles_;
  hz_ = hz;
  SetRatio();
}

void Clock::SetRatio() {
  constexpr std::uint64_t kPsPerSecond = 1'000'000'000'000ull;
  const std::uint64_t common = std::gcd(kPsPerSecond, std::uint64_t{hz_});
  ps_per_cycle_num_ = kPsPerSecond / common;
  ps_per_cycle_den_ = hz_ / common;
}

void Clock::Reset() { *this = Clock{}; }

}  // namespace chip
