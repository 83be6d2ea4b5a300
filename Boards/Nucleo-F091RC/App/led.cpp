// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
#include "boot.h"
#include "led.h"

#include "gpio_ll.h"
#include "main.h"

namespace {
kvr_int16u ledBlinkIntervalMs;
kvr_int32u ledLastBlinkMs;
}  // namespace

// One interval before time 0, so that the first task lights the LED.
void LedBlinkInit(kvr_int16u interval_ms) {
  ledBlinkIntervalMs = interval_ms;
  ledLastBlinkMs = 0u - interval_ms;
}

// The next toggle is due one interval after the previous one, so a late call delays all later
// toggles alike. Counted from the last toggle, the interval holds across the millisecond counter's
// wrap, as every other time-out does.
void LedBlinkTask(void) {
  static kvr_bool ledOn = KVR_FALSE;
  const kvr_int32u now = TimerGet();

  if (TimerElapsed(ledLastBlinkMs, now) < ledBlinkIntervalMs) {
    return;
  }
  if (ledOn == KVR_TRUE) {
    ledOn = KVR_FALSE;
    LL_GPIO_ResetOutputPin(LED_GPIO_Port, LED_Pin);
  } else {
    ledOn = KVR_TRUE;
    LL_GPIO_SetOutputPin(LED_GPIO_Port, LED_Pin);
  }
  ledLastBlinkMs = now;
}

// The blinker's state is left alone: the next due toggle puts the LED out again, the one after lights it.
void LedBlinkExit(void) { LL_GPIO_ResetOutputPin(LED_GPIO_Port, LED_Pin); }
