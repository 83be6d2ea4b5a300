// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// Our LL-style operations on the flash interface's access control register.
#ifndef KVR_FLASH_LL_H
#define KVR_FLASH_LL_H

#include <cstdint>

#include "mmio.h"
#include "regs_flash.h"

inline constexpr std::uint32_t LL_FLASH_LATENCY_1 = FLASH_ACR_LATENCY;  // needed above 24 MHz

inline void LL_FLASH_SetLatency(std::uint32_t latency) {
  MmioModify32(FLASH + FLASH_ACR, FLASH_ACR_LATENCY_Msk, latency);
}
inline std::uint32_t LL_FLASH_GetLatency(void) { return MmioRead32(FLASH + FLASH_ACR) & FLASH_ACR_LATENCY_Msk; }
inline void LL_FLASH_EnablePrefetch(void) { MmioSetBits32(FLASH + FLASH_ACR, FLASH_ACR_PRFTBE); }

#endif
