// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// Independent watchdog register map (RM0091, section 27.4).
#ifndef KVR_REGS_IWDG_H
#define KVR_REGS_IWDG_H

#include <cstdint>

#include "MemoryMap/memory_map.h"
#include "mmio.h"

enum class IwdgBlock : std::uint32_t {};
enum class IwdgReg : std::uint32_t {};
constexpr MmioReg operator+(IwdgBlock block, IwdgReg offset) { return MmioAt(block, offset); }
constexpr IwdgBlock IWDG{IWDG_BASE};

constexpr IwdgReg IWDG_KR{0x00u};

// Written to KR: reloads the counter from RLR (and locks PR, RLR and WINR again).
inline constexpr std::uint32_t IWDG_KEY_RELOAD = 0xAAAAu;

#endif
