// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// Cortex-M0 SysTick.
#ifndef KVR_REGS_SYSTICK_H
#define KVR_REGS_SYSTICK_H

#include <cstdint>

#include "MemoryMap/memory_map.h"
#include "mmio.h"

// Gives typed access to the core's 24-bit down counter, its reload value and its control bits.
enum class SysTickBlock : std::uint32_t {};
enum class SysTickReg : std::uint32_t {};
constexpr MmioReg operator+(SysTickBlock block, SysTickReg offset) { return MmioAt(block, offset); }
constexpr SysTickBlock SYSTICK{SYSTICK_BASE};

constexpr SysTickReg SYSTICK_CTRL{0x00u};
constexpr SysTickReg SYSTICK_LOAD{0x04u};
constexpr SysTickReg SYSTICK_VAL{0x08u};

inline constexpr std::uint32_t SYSTICK_CTRL_ENABLE = 1u << 0;
inline constexpr std::uint32_t SYSTICK_CTRL_TICKINT = 1u << 1;
inline constexpr std::uint32_t SYSTICK_CTRL_CLKSOURCE = 1u << 2;
// Reading CTRL clears this flag, so one read must serve every test of it.
inline constexpr std::uint32_t SYSTICK_CTRL_COUNTFLAG = 1u << 16;
// A period of N clocks needs a reload of N - 1: 1 ms at 48 MHz is 47999.
inline constexpr std::uint32_t SYSTICK_LOAD_RELOAD_MAX = 0x00FFFFFFu;

#endif
