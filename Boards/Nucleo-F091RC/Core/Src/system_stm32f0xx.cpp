// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// The processor stays on the internal 8 MHz oscillator until SystemClock_Config.
extern "C" void SystemInit(void) {}
