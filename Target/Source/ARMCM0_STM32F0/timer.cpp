// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// Millisecond time base, polled from SysTick; no interrupt is involved.
#include "boot.h"
#include "mmio.h"
#include "regs_systick.h"

// Private to the unit; external linkage only so that host tests can start it near the wrap.
kvr_int32u millisecond_counter;

namespace {
constexpr kvr_int32u kSysTickReload = BOOT_CPU_SYSTEM_SPEED_KHZ - 1u;
ASSERT_CT(kSysTickReload <= SYSTICK_LOAD_RELOAD_MAX);

void TimerPoll(void) {
  // COUNTFLAG clears on read, so one read of CTRL counts each wrap at most once.
  if ((MmioRead32(SYSTICK + SYSTICK_CTRL) & SYSTICK_CTRL_COUNTFLAG) != 0u) {
    millisecond_counter++;
  }
}
}  // namespace

void TimerInit(void) {
  TimerReset();
  MmioWrite32(SYSTICK + SYSTICK_LOAD, kSysTickReload);
  MmioWrite32(SYSTICK + SYSTICK_VAL, 0u);
  MmioWrite32(SYSTICK + SYSTICK_CTRL, SYSTICK_CTRL_ENABLE | SYSTICK_CTRL_CLKSOURCE);
  millisecond_counter = 0u;
}

void TimerReset(void) {
  MmioWrite32(SYSTICK + SYSTICK_CTRL, 0u);
  MmioWrite32(SYSTICK + SYSTICK_LOAD, 0u);
  MmioWrite32(SYSTICK + SYSTICK_VAL, 0u);
}

void TimerUpdate(void) { TimerPoll(); }

kvr_int32u TimerGet(void) {
  TimerPoll();
  return millisecond_counter;
}

// The HAL's time-outs run on the same count.
extern "C" std::uint32_t HAL_GetTick(void) { return TimerGet(); }
