// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// Virtual time of the chip model: HCLK cycles, and the picoseconds they add up to at the clock
// frequencies the model went through.
#pragma once

#include <cstdint>

namespace chip {

class Clock {
 public:
  static constexpr std::uint32_t kResetHz = 8'000'000;  // HSI after reset

  std::uint64_t Cycles() const { return cycles_; }
  std::uint32_t Hz() const { return hz_; }
  std::uint64_t NowPs() const { return PsAtCycle(cycles_); }
  // When a cycle comes (or came) at the present frequency; one before the last change of frequency
  // counts as that change's moment.
  std::uint64_t PsAtCycle(std::uint64_t cycle) const {
    if (cycle < base_cycles_) return base_ps_;
    return base_ps_ + Scale(cycle - base_cycles_, ps_per_cycle_num_, ps_per_cycle_den_, false);
  }

  void Advance(std::uint64_t cycles) { cycles_ += cycles; }
  // Advances until at least ps of virtual time have passed.
  void AdvancePs(std::uint64_t ps) { AdvanceToPs(NowPs() + ps); }
  void AdvanceUs(std::uint64_t us) { AdvancePs(us * 1'000'000ull); }
  void AdvanceMs(std::uint64_t ms) { AdvancePs(ms * 1'000'000'000ull); }
  void AdvanceToPs(std::uint64_t ps);

  // The system clock switched; time stays continuous.
  void SetHz(std::uint32_t hz);
  void Reset();

 private:
  // x * num / den, rounded down or up. Every bus access asks for the time, so the division is a
  // 64-bit one while the product fits (weeks of virtual time at 8 or 48 MHz), and the slow 128-bit
  // division of the same product only after that.
  static std::uint64_t Scale(std::uint64_t x, std::uint64_t num, std::uint64_t den, bool up) {
    const auto wide = static_cast<unsigned __int128>(x) * num + (up ? den - 1 : 0);
    if ((wide >> 64) == 0) return static_cast<std::uint64_t>(wide) / den;
    return static_cast<std::uint64_t>(wide / den);
  }
  void SetRatio();

  std::uint64_t cycles_ = 0;
  std::uint32_t hz_ = kResetHz;
  std::uint64_t base_cycles_ = 0;
  std::uint64_t base_ps_ = 0;
  // Picoseconds per cycle, 10^12 / hz_, as a fraction in lowest terms.
  std::uint64_t ps_per_cycle_num_ = 1'000'000'000'000ull / kResetHz, ps_per_cycle_den_ = 1;
};

}  // namespace chip
