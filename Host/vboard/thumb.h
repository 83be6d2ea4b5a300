// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// What the emulator needs to know of the Cortex-M0's Thumb code beyond running it: how many
// instructions and cycles a block costs (Unicorn counts neither), and which instruction of a block
// made a faulting access (Unicorn reports the block, not the instruction).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace vboard {

struct BlockCost {
  std::uint32_t instructions = 0;
  std::uint32_t cycles = 0;
  bool sets_primask = false;  // holds CPSIE, CPSID or MSR: PRIMASK may differ after the block
};

// Cycle counts after the Cortex-M0 technical reference manual (zero wait-state memory); a branch
// that ends a block is counted as taken, since blocks end where loops jump back.
BlockCost CostOfBlock(std::span<const std::uint8_t> code);

// True for the first half-word of a 32-bit instruction (BL, MSR, MRS, barriers on the M0).
inline bool IsWide(std::uint16_t first) { return (first & 0xF800u) >= 0xE800u; }

// r0..r12, sp, lr, pc as they are at the fault (the faulting instruction has not retired).
using Registers = std::array<std::uint32_t, 16>;

// The address of the first load or store in the block at base whose access, computed from regs,
// covers addr in the given direction.
std::optional<std::uint32_t> LocateAccess(std::uint32_t base, std::span<const std::uint8_t> code, std::uint32_t addr,
                                          bool write, const Registers& regs);

}  // namespace vboard
