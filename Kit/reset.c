// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
/* The reset into the bootloader. A system reset request, not a jump: the bootloader starts as from
   power-up, with every peripheral the application used back in its reset state. */
#include "kavrion/listener.h"
#include "kavrion/stm32f091.h"

void kavrion_enter_bootloader(void) {
  /* Writes still under way (the last byte for a UART, say) complete before the reset is asked for. */
  __asm volatile("dsb 0xF" ::: "memory");
  KVR_SCB_AIRCR = KVR_SCB_AIRCR_VECTKEY | KVR_SCB_AIRCR_SYSRESETREQ;
  __asm volatile("dsb 0xF" ::: "memory");
  for (;;) {
  }
}
