// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// The Cortex-M0 system control block registers that our platform layer uses.
#ifndef KVR_REGS_SCB_H
#define KVR_REGS_SCB_H

#include <cstdint>

#include "MemoryMap/memory_map.h"
#include "mmio.h"

enum class ScbBlock : std::uint32_t {};
enum class ScbReg : std::uint32_t {};
constexpr MmioReg operator+(ScbBlock block, ScbReg offset) { return MmioAt(block, offset); }
constexpr ScbBlock SCB{SCB_BASE};

constexpr ScbReg SCB_ICSR{0x04u};
constexpr ScbReg SCB_SHPR3{0x20u};

inline constexpr std::uint32_t SCB_ICSR_PENDSTCLR = 1u << 25;

// The Cortex-M0 keeps two priority bits, the top ones of each 8-bit field.
inline constexpr std::uint32_t NVIC_PRIO_BITS = 2;
inline constexpr std::uint32_t SCB_SHPR3_PRI_15_Pos = 24;  // SysTick
inline constexpr std::uint32_t SCB_SHPR3_PRI_15_Msk = 0xFFu << SCB_SHPR3_PRI_15_Pos;

#endif
