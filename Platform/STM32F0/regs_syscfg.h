// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// SYSCFG register map (RM0091, section 10.1).
#ifndef KVR_REGS_SYSCFG_H
#define KVR_REGS_SYSCFG_H

#include <cstdint>

#include "MemoryMap/memory_map.h"
#include "mmio.h"

// Locates the SYSCFG register whose MEM_MODE field LL_SYSCFG_SetRemapMemory rewrites.
enum class SyscfgBlock : std::uint32_t {};
enum class SyscfgReg : std::uint32_t {};
constexpr MmioReg operator+(SyscfgBlock block, SyscfgReg offset) { return MmioAt(block, offset); }
constexpr SyscfgBlock SYSCFG{SYSCFG_BASE};

constexpr SyscfgReg SYSCFG_CFGR1{0x00u};

// What address 0 shows.
inline constexpr std::uint32_t SYSCFG_CFGR1_MEM_MODE_Msk = 0x3u;
// The Cortex-M0 has no vector table offset register, so vectors must already be at the start of
// SRAM when this is selected.
inline constexpr std::uint32_t SYSCFG_CFGR1_MEM_MODE_SRAM = 0x3u;

#endif
