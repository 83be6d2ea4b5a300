// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// Our LL-style SYSCFG operations.
#ifndef KVR_SYSCFG_LL_H
#define KVR_SYSCFG_LL_H

#include <cstdint>

#include "mmio.h"
#include "regs_syscfg.h"

inline constexpr std::uint32_t LL_SYSCFG_REMAP_SRAM = SYSCFG_CFGR1_MEM_MODE_SRAM;

// Chooses the memory that address 0, where the core fetches its vectors, shows.
inline void LL_SYSCFG_SetRemapMemory(std::uint32_t memory) {
  MmioModify32(SYSCFG + SYSCFG_CFGR1, SYSCFG_CFGR1_MEM_MODE_Msk, memory & SYSCFG_CFGR1_MEM_MODE_Msk);
}

#endif
