// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// Which exception the Cortex-M0 takes next: pending and enabled, strictly more urgent than what
// runs now (PRIMASK boosts the running priority to 0), lowest exception number on a tie.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "Chip/nvic.h"

namespace vboard {

constexpr unsigned kHardFault = 3, kSvCall = 11, kPendSv = 14, kSysTick = 15, kFirstIrq = 16;
// Priority of thread mode: below every configurable priority (0 to 3 on the M0's two bits).
constexpr int kThreadPriority = 4;

struct Pending {
  unsigned exception;
  int priority;
};

// The two implemented bits of an exception's priority byte, 0 (most urgent) to 3.
int PriorityOf(const chip::Ppb& ppb, unsigned exception);
// The priority the core runs at: active handlers, then PRIMASK.
int RunningPriority(const std::vector<Pending>& active, bool primask);
// The exception to take now, if any.
std::optional<Pending> NextException(const chip::Ppb& ppb, const std::vector<Pending>& active, bool primask);
// Marks an exception taken: its pending bit clears.
void ClearPending(chip::Ppb& ppb, unsigned exception);
// Anything waiting at all (a cheap test before the full choice).
inline bool AnyPending(const chip::Ppb& ppb) {
  return ppb.systick_pending || ppb.pendsv_pending || (ppb.irq_pending & ppb.irq_enabled) != 0;
}

}  // namespace vboard
