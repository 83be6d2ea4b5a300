// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
/* An application without the update listener: it blinks the LED every 250 ms from SysTick and leaves
   its links alone, so nothing but a reset brings the bootloader back. */
#include <stdint.h>

#include "kavrion/stm32f091.h"

enum { kCoreClockHz = 8000000, kBlinkMs = 250, kLedPin = 5 };

static volatile uint32_t ticks;

void SysTick_Handler(void) {
  ticks = ticks + 1u;
  if (ticks % kBlinkMs != 0u) return;
  if ((ticks / kBlinkMs) % 2u) KVR_GPIO_BSRR(KVR_GPIOA_BASE) = 1u << kLedPin;
  else KVR_GPIO_BRR(KVR_GPIOA_BASE) = 1u << kLedPin;
}

int main(void) {
  KVR_RCC_AHBENR |= KVR_RCC_AHBENR_GPIOAEN;
  (void)KVR_RCC_AHBENR;
  KVR_GPIO_MODER(KVR_GPIOA_BASE) = (KVR_GPIO_MODER(KVR_GPIOA_BASE) & ~(3u << (2 * kLedPin))) | KVR_GPIO_MODER_OUTPUT
                                                                                                   << (2 * kLedPin);
  KVR_SYSTICK_LOAD = kCoreClockHz / 1000u - 1u;
  KVR_SYSTICK_VAL = 0u;
  KVR_SYSTICK_CTRL = KVR_SYSTICK_CTRL_CLKSOURCE | KVR_SYSTICK_CTRL_TICKINT | KVR_SYSTICK_CTRL_ENABLE;
  for (;;) {
  }
}
