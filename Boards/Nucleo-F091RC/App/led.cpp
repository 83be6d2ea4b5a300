#include "boot.h"
#include "led.h"

#include "gpio_ll.h"
#include "main.h"

namespace {
kvr_int16u ledBlinkIntervalMs;
}  // namespace

void LedBlinkInit(kvr_int16u interval_ms) { ledBlinkIntervalMs = interval_ms; }

// The next toggle is due one interval after the previous one was done, so a late call delays all
// later toggles alike.
void LedBlinkTask(void) {
  static kvr_bool ledOn = KVR_FALSE;
  static kvr_int32u nextBlinkEvent = 0u;

  if (TimerGet() < nextBlinkEvent) {
    return;
  }
  if (ledOn == KVR_TRUE) {
    ledOn = KVR_FALSE;
    LL_GPIO_ResetOutputPin(LED_GPIO_Port, LED_Pin);
  } else {
    ledOn = KVR_TRUE;
    LL_GPIO_SetOutputPin(LED_GPIO_Port, LED_Pin);
  }
  nextBlinkEvent = TimerGet() + ledBlinkIntervalMs;
}

// The blinker's state is left alone: the next due toggle puts the LED out again, the one after lights it.
void LedBlinkExit(void) { LL_GPIO_ResetOutputPin(LED_GPIO_Port, LED_Pin); }
