// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// Exception handlers. Only SysTick runs in normal operation, and only until the boot core masks
// interrupts; no peripheral interrupt is ever enabled.
#include "hal.h"

extern "C" {

void NMI_Handler(void) {}

// Nothing can be recovered here; the loop keeps the state for a debugger.
void HardFault_Handler(void) {
  for (;;) {
  }
}

void SVC_Handler(void) {}

void PendSV_Handler(void) {}

void SysTick_Handler(void) { HAL_IncTick(); }
}
