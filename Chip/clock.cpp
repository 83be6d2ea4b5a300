#include "Chip/clock.h"

namespace chip {

void Clock::AdvanceToPs(std::uint64_t ps) {
  const std::uint64_t now = NowPs();
  if (ps <= now) return;
  const auto delta = static_cast<unsigned __int128>(ps - base_ps_) * hz_;
  std::uint64_t target = base_cycles_ + static_cast<std::uint64_t>((delta + 999'999'999'999ull) / 1'000'000'000'000ull);
  if (target > cycles_) cycles_ = target;
}

void Clock::SetHz(std::uint32_t hz) {
  if (hz == hz_ || hz == 0) return;
  base_ps_ = NowPs();
  base_cycles_ = cycles_;
  hz_ = hz;
}

void Clock::Reset() { *this = Clock{}; }

}  // namespace chip
