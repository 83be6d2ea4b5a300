// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
#include "Chip/systick.h"

#include <limits>

namespace chip {

namespace {
// Works out the counter from elapsed clock cycles instead of stepping it: an anchor cycle and the
// value held there give the value at a later tick and the tick of the next zero. Sync turns zeros
// passed since checked_ticks_ into COUNTFLAG and a pended exception. A write first settles the
// past under the old settings, then anchors anew, changes the register and drops the cached zero
// tick.
constexpr std::uint64_t kNever = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint32_t kReloadMask = 0x00FFFFFFu;
// STM32F0: 6 MHz reference (HCLK/8 at 48 MHz), TENMS = 6000, reference clock present.
constexpr std::uint32_t kCalibValue = 0x40001770u;
}  // namespace

std::uint64_t SysTick::TicksSinceAnchor() const {
  if (!Running()) return 0;
  return (clock_->Cycles() - anchor_cycle_) >> DividerShift();
}

// The counter holds anchor_val_ at tick 0, counts down by one per tick, and on the tick after it
// reached 0 reloads LOAD. A LOAD of 0 stops it at 0.
std::uint32_t SysTick::ValueAt(std::uint64_t ticks) const {
  const std::uint64_t v = anchor_val_;
  if (ticks <= v) return static_cast<std::uint32_t>(v - ticks);
  if (load_ == 0) return 0;
  const std::uint64_t since_reload = ticks - v - 1;
  // From anchor_val_ 2 with LOAD 3, tick 3 gives since_reload 0 and value 3, tick 6 gives 0, and
  // tick 7 is back at 3.
  return static_cast<std::uint32_t>(load_ - since_reload % (static_cast<std::uint64_t>(load_) + 1));
}

std::uint64_t SysTick::FirstZeroAfter(std::uint64_t after) const {
  const std::uint64_t v = anchor_val_;
  // An anchor value of 0 is no event in itself: the next zero is a full period later.
  if (v > 0 && after < v) return v;
  if (load_ == 0) return kNever;
  const std::uint64_t period = static_cast<std::uint64_t>(load_) + 1;
  if (after < v) return v + period;
  // Strictly after `after`: with v 2 and period 4, after 2 gives k 1 and tick 6, after 6 gives
  // tick 10.
  const std::uint64_t k = (after - v) / period + 1;
  return v + k * period;
}

std::uint64_t SysTick::NextZeroTick() const {
  if (!next_zero_known_ || checked_ticks_ >= next_zero_tick_) {
    next_zero_tick_ = FirstZeroAfter(checked_ticks_);
    next_zero_known_ = true;
  }
  return next_zero_tick_;
}

void SysTick::Sync() {
  if (!Running()) return;
  const std::uint64_t now = TicksSinceAnchor();
  if (now <= checked_ticks_) return;
  // Several zeros passed since the last call set one flag and pend one exception.
  if (NextZeroTick() <= now) {
    count_flag_ = true;
    if (ctrl_ & kTickInt) pend_exception_();
  }
  checked_ticks_ = now;
}

bool SysTick::CountFlagNow() const { return count_flag_ || (Running() && NextZeroTick() <= TicksSinceAnchor()); }

std::uint64_t SysTick::NextEventPs() const {
  const std::uint64_t cycle = NextZeroCycle();
  return cycle == kNever ? kNever : clock_->PsAtCycle(cycle);
}

std::uint64_t SysTick::NextZeroCycle() const {
  if (!Running()) return kNever;
  const std::uint64_t z = NextZeroTick();
  if (z == kNever) return kNever;
  return anchor_cycle_ + (z << DividerShift());
}

void SysTick::Reanchor() {
  // Reads the value through the present ctrl_ and load_, so it must run before either changes.
  const std::uint32_t current = Running() ? ValueAt(TicksSinceAnchor()) : anchor_val_;
  anchor_cycle_ = clock_->Cycles();
  anchor_val_ = current;
  checked_ticks_ = 0;
}

std::uint32_t SysTick::Read(std::uint32_t offset, unsigned size) {
  Sync();
  const std::uint32_t value = Peek(offset & ~3u, 4);
  // Cleared after Peek has built the value, so this read still returns the flag.
  if ((offset & ~3u) == kCtrl) count_flag_ = false;
  return NarrowRead(value, offset, size);
}

std::uint32_t SysTick::Peek(std::uint32_t offset, unsigned size) {
  std::uint32_t value = 0;
  switch (offset & ~3u) {
    case kCtrl: value = ctrl_ | (CountFlagNow() ? kCountFlag : 0u); break;
    case kLoad: value = load_; break;
    case kVal: value = Running() ? ValueAt(TicksSinceAnchor()) : anchor_val_; break;
    case kCalib: value = kCalibValue; break;
    default: break;
  }
  return NarrowRead(value, offset, size);
}

void SysTick::Write(std::uint32_t offset, std::uint32_t value, unsigned size) {
  Sync();
  const std::uint32_t reg = offset & ~3u;
  switch (reg) {
    case kCtrl: {
      const std::uint32_t next = WidenWrite(ctrl_, offset, value, size) & (kEnable | kTickInt | kClkSource);
      Reanchor();
      ctrl_ = next;
      break;
    }
    case kLoad:
      Reanchor();
      load_ = WidenWrite(load_, offset, value, size) & kReloadMask;
      break;
    case kVal:
      // Any write clears the counter and COUNTFLAG; the next tick reloads from LOAD.
      Reanchor();
      anchor_val_ = 0;
      count_flag_ = false;
      break;
    default: break;
  }
  // The cached tick was counted from the old anchor and LOAD.
  next_zero_known_ = false;
}

void SysTick::Reset() {
  ctrl_ = 0;
  load_ = 0;
  count_flag_ = false;
  anchor_cycle_ = clock_->Cycles();
  anchor_val_ = 0;
  checked_ticks_ = 0;
  next_zero_known_ = false;
}

}  // namespace chip
