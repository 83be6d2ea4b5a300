// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// Cortex-M0 SysTick: a 24-bit down-counter with a clear-on-read wrap flag.
#pragma once

#include <cstdint>
#include <functional>

#include "Chip/clock.h"
#include "Chip/peripheral.h"
#include "Chip/wired.h"

namespace chip {

class SysTick : public Peripheral {
 public:
  static constexpr std::uint32_t kCtrl = 0x0, kLoad = 0x4, kVal = 0x8, kCalib = 0xC;
  static constexpr std::uint32_t kEnable = 1u << 0, kTickInt = 1u << 1, kClkSource = 1u << 2, kCountFlag = 1u << 16;

  SysTick(Clock& clock, std::function<void()> pend_exception)
      : clock_(&clock), pend_exception_(std::move(pend_exception)) {}

  std::uint32_t Read(std::uint32_t offset, unsigned size) override;
  void Write(std::uint32_t offset, std::uint32_t value, unsigned size) override;
  std::uint32_t Peek(std::uint32_t offset, unsigned size) override;
  void Reset() override;
  void Sync() override;
  std::uint64_t NextEventPs() const override;

  // Cycle at which the counter next reaches 0, or UINT64_MAX when it is stopped.
  std::uint64_t NextZeroCycle() const;

 private:
  // The count runs on HCLK or on HCLK / 8.
  unsigned DividerShift() const { return (ctrl_ & kClkSource) ? 0u : 3u; }
  bool Running() const { return (ctrl_ & kEnable) != 0; }
  std::uint64_t TicksSinceAnchor() const;
  std::uint32_t ValueAt(std::uint64_t ticks) const;
  // First tick index after `after` at which the counter reaches 0; UINT64_MAX if never.
  std::uint64_t FirstZeroAfter(std::uint64_t after) const;
  // FirstZeroAfter(checked_ticks_), asked at every access: kept until that tick is accounted for
  // or a write changes the count.
  std::uint64_t NextZeroTick() const;
  void Reanchor();
  // COUNTFLAG as a read now would see it, without consuming a wrap.
  bool CountFlagNow() const;

  Wired<Clock*> clock_;
  Wired<std::function<void()>> pend_exception_;
  std::uint32_t ctrl_ = 0;  // without COUNTFLAG
  std::uint32_t load_ = 0;
  bool count_flag_ = false;
  std::uint64_t anchor_cycle_ = 0;
  std::uint32_t anchor_val_ = 0;
  std::uint64_t checked_ticks_ = 0;  // zero events up to this tick are accounted for
  mutable bool next_zero_known_ = false;
  mutable std::uint64_t next_zero_tick_ = 0;
};

}  // namespace chip
