// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// The status LED's blinker, driven from the COP service points.
#ifndef KVR_LED_H
#define KVR_LED_H

void LedBlinkInit(kvr_int16u interval_ms);
void LedBlinkTask(void);
void LedBlinkExit(void);

#endif
