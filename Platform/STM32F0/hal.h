// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// Our HAL-style core operations: start-up, the HAL's own millisecond tick, and the reset of every
// peripheral before another program takes over. The board supplies the Msp hooks; weak defaults
// that do nothing stand in where it does not.
#ifndef KVR_HAL_H
#define KVR_HAL_H

#include <cstdint>

#include "hal_def.h"

inline constexpr std::uint32_t TICK_INT_PRIORITY = 0u;

extern "C" {
// The HAL's tick count: advanced by HAL_IncTick from the SysTick exception during the board's
// bring-up. The bootloader's own time base is the polled timer behind HAL_GetTick.
extern volatile std::uint32_t uwTick;
// Milliseconds per tick. Nothing changes it, so it is a constant: no word of RAM, no division at run time.
inline constexpr std::uint32_t uwTickFreq = 1u;

// Flash prefetch on, the tick started, then HAL_MspInit.
HAL_StatusTypeDef HAL_Init(void);
// Pulses the reset of every peripheral on APB1, APB2 and AHB, in that order, then HAL_MspDeInit.
HAL_StatusTypeDef HAL_DeInit(void);
// SysTick: a 1 ms exception from SystemCoreClock, at the given priority (0 to 3 on the Cortex-M0).
HAL_StatusTypeDef HAL_InitTick(std::uint32_t TickPriority);
void HAL_IncTick(void);
std::uint32_t HAL_GetTick(void);
void HAL_MspInit(void);
void HAL_MspDeInit(void);
}

#endif
