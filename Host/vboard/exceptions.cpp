// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
#include "Host/vboard/exceptions.h"

#include <algorithm>

namespace vboard {

int PriorityOf(const chip::Ppb& ppb, unsigned exception) {
  // HardFault, and every number without a branch here, keeps byte 0 and so gets priority 0.
  std::uint32_t byte = 0;
  if (exception == kSvCall) byte = ppb.shpr2 >> 24;
  else if (exception == kPendSv) byte = (ppb.shpr3 >> 16) & 0xFFu;
  else if (exception == kSysTick) byte = ppb.shpr3 >> 24;
  else if (exception >= kFirstIrq) {
    const unsigned irq = exception - kFirstIrq;
    // Four priority bytes share a word: IRQ 5 is byte 1 of ipr[1], so a word of 0x0000C000 yields
    // 0xC0, and the final shift turns that into 3.
    byte = (ppb.ipr[irq / 4] >> (8 * (irq % 4))) & 0xFFu;
  }
  return static_cast<int>((byte >> 6) & 3u);
}

int RunningPriority(const std::vector<Pending>& active, bool primask) {
  // PriorityOf never goes below 0, so a running priority of 0 makes the strict comparison in
  // NextException hold back every candidate.
  if (primask) return 0;
  int running = kThreadPriority;
  for (const auto& a : active) running = std::min(running, a.priority);
  return running;
}

std::optional<Pending> NextException(const chip::Ppb& ppb, const std::vector<Pending>& active, bool primask) {
  if (!AnyPending(ppb)) return std::nullopt;
  std::optional<Pending> best;
  auto consider = [&](unsigned exception) {
    const int p = PriorityOf(ppb, exception);
    if (!best || p < best->priority) best = Pending{exception, p};  // ascending numbers: ties keep the lower
  };
  if (ppb.pendsv_pending) consider(kPendSv);
  if (ppb.systick_pending) consider(kSysTick);
  for (unsigned irq = 0; irq < 32; ++irq)
    if ((ppb.irq_pending & ppb.irq_enabled) >> irq & 1u) consider(kFirstIrq + irq);
  // With a handler of priority 2 active, a pending exception of priority 2 waits and one of
  // priority 1 preempts.
  if (best && best->priority < RunningPriority(active, primask)) return best;
  return std::nullopt;
}

// Exception 18 clears bit 2 of irq_pending; SVCall and HardFault have no bit here and change
// nothing.
void ClearPending(chip::Ppb& ppb, unsigned exception) {
  if (exception == kPendSv) ppb.pendsv_pending = false;
  else if (exception == kSysTick) ppb.systick_pending = false;
  else if (exception >= kFirstIrq) ppb.irq_pending &= ~(1u << (exception - kFirstIrq));
}

}  // namespace vboard
