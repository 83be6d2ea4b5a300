// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// Board hooks: the user button decides whether the user program may start, and the COP service
// points refresh the independent watchdog and blink the status LED.
#include "boot.h"
#include "led.h"

#include "gpio_ll.h"
#include "iwdg_ll.h"
#include "main.h"

namespace {
constexpr kvr_int16u kLedBlinkIntervalMs = 100u;
}  // namespace

// Holding the button (PC13 low) keeps the bootloader resident.
kvr_bool CpuUserProgramStartHook(void) {
  if (LL_GPIO_IsInputPinSet(B1_GPIO_Port, B1_Pin) != 0u) {
    LedBlinkExit();
    return KVR_TRUE;
  }
  return KVR_FALSE;
}

void CopInitHook(void) { LedBlinkInit(kLedBlinkIntervalMs); }

// A board whose option bytes ask for a hardware watchdog has it running from reset, about 0.4 s
// from one refresh to the reset: the service points keep it from resetting the bootloader.
// Without one the refresh writes to a watchdog that does not run, and changes nothing.
void CopServiceHook(void) {
  LL_IWDG_ReloadCounter();
  LedBlinkTask();
}
