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
    return base_ps_ + static_cast<std::uint64_t>(static_cast<unsigned __int128>(cycle - base_cycles_) *
                                                 1'000'000'000'000ull / hz_);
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
  std::uint64_t cycles_ = 0;
  std::uint32_t hz_ = kResetHz;
  std::uint64_t base_cycles_ = 0;
  std::uint64_t base_ps_ = 0;
};

}  // namespace chip
