// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
#include "Host/vboard/thumb.h"

#include <bit>

namespace vboard {

namespace {

// Decodes Thumb code just far enough to tell what a block costs and which instruction touched an
// address. CostOfBlock adds up the cycles Cycles16 gives, while LocateAccess compares the ranges
// from AccessOf with the address. Both step through the code by two bytes, or four for a wide
// instruction, so the span has to begin at an instruction boundary. Half-words are little-endian,
// and both loops check that the second byte exists before reading.
std::uint16_t HalfWord(std::span<const std::uint8_t> code, std::size_t i) {
  return static_cast<std::uint16_t>(code[i] | (code[i + 1] << 8));
}

// regs counts the bits of a register list, so it means something only for PUSH, POP, LDM and STM.
// PUSH {r4, lr} is 0xB510: 1 + 1 + 1 = 3 cycles; POP {r4, pc} is 0xBD10: 4 + 1 = 5. What matches
// no row costs one cycle.
unsigned Cycles16(std::uint16_t op) {
  const unsigned regs = std::popcount(static_cast<unsigned>(op & 0xFFu));
  if ((op & 0xF800u) == 0x4800u) return 2;                                    // LDR literal
  if ((op & 0xF000u) == 0x5000u) return 2;                                    // load/store register offset
  if (op >= 0x6000u && op < 0xA000u) return 2;                                // load/store immediate, SP-relative
  if ((op & 0xFE00u) == 0xB400u) return 1 + regs + ((op >> 8) & 1u);          // PUSH (LR counts)
  if ((op & 0xFE00u) == 0xBC00u) return (op & 0x100u) ? 4 + regs : 1 + regs;  // POP, with PC: 4+N
  if ((op & 0xF000u) == 0xC000u) return 1 + regs;                             // LDM/STM
  if ((op & 0xF000u) == 0xD000u) return (op & 0x0F00u) == 0x0F00u ? 1 : 3;    // Bcc (SVC in the 0xDF row)
  if ((op & 0xF800u) == 0xE000u) return 3;                                    // B
  if ((op & 0xFF00u) == 0x4700u) return 3;                                    // BX, BLX
  // The destination is bit 7 joined with bits 0 to 2, so all four set means r15, the PC, and the
  // instruction branches.
  if ((op & 0xFF00u) == 0x4400u || (op & 0xFF00u) == 0x4600u)                 // ADD/MOV high registers
    return ((op & 0x87u) == 0x87u) ? 3 : 1;                                   // with PC as destination
  return 1;
}

// BL, MSR, MRS and the barriers: the M0's only 32-bit instructions.
constexpr unsigned kWideCycles = 4;

struct Range {
  std::uint32_t lo, hi;  // [lo, hi)
  bool write;
};

// Gives the bytes an instruction would touch with these register values, or nullopt when it is no
// load or store.
std::optional<Range> AccessOf(std::uint16_t op, std::uint32_t pc, const Registers& r) {
  const unsigned rn = (op >> 3) & 7u, rm = (op >> 6) & 7u, imm5 = (op >> 6) & 31u;
  const unsigned regs = std::popcount(static_cast<unsigned>(op & 0xFFu));
  const std::uint32_t sp = r[13];
  if ((op & 0xF800u) == 0x4800u) {
    // The PC reads as the instruction's address plus 4, rounded down to a word: at 0x1002 with an
    // immediate of 1 the literal is at 0x1004 + 4 = 0x1008.
    const std::uint32_t a = ((pc + 4) & ~3u) + (op & 0xFFu) * 4;
    return Range{a, a + 4, false};
  }
  if ((op & 0xF000u) == 0x5000u) {
    // In opcode order: STR, STRH, STRB, LDRSB, LDR, LDRH, LDRB, LDRSH. The stores are the first
    // three, hence kind < 3.
    static constexpr unsigned kSize[8] = {4, 2, 1, 1, 4, 2, 1, 2};
    const unsigned kind = (op >> 9) & 7u;
    const std::uint32_t a = r[rn] + r[rm];
    return Range{a, a + kSize[kind], kind < 3};
  }
  if (op >= 0x6000u && op < 0x9000u) {
    const unsigned group = (op >> 11) & 0x1Fu;  // 0b01100 .. 0b10001
    const bool load = (op >> 11) & 1u;
    const unsigned size = group <= 0x0Du ? 4 : group <= 0x0Fu ? 1 : 2;
    // The immediate counts units of the access size: 3 means offset 12 for a word, 6 for a
    // half-word and 3 for a byte.
    const std::uint32_t a = r[rn] + imm5 * size;
    return Range{a, a + size, !load};
  }
  if ((op & 0xF000u) == 0x9000u) {
    const std::uint32_t a = sp + (op & 0xFFu) * 4;
    return Range{a, a + 4, !((op >> 11) & 1u)};
  }
  if ((op & 0xFE00u) == 0xB400u) {
    const unsigned n = regs + ((op >> 8) & 1u);
    // The stack grows down, so PUSH writes below the current sp: two registers at 0x20001000 cover
    // 0x20000FF8 up to 0x20001000. POP reads upwards from sp.
    return Range{sp - 4 * n, sp, true};
  }
  if ((op & 0xFE00u) == 0xBC00u) {
    const unsigned n = regs + ((op >> 8) & 1u);
    return Range{sp, sp + 4 * n, false};
  }
  if ((op & 0xF000u) == 0xC000u) {
    const std::uint32_t base = r[(op >> 8) & 7u];
    return Range{base, base + 4 * regs, !((op >> 11) & 1u)};
  }
  return std::nullopt;
}

}  // namespace

BlockCost CostOfBlock(std::span<const std::uint8_t> code) {
  BlockCost cost;
  for (std::size_t i = 0; i + 1 < code.size();) {
    const std::uint16_t op = HalfWord(code, i);
    // MSR is known by its first half-word alone, so a write to another special register sets the
    // flag too.
    if (op == 0xB662u || op == 0xB672u || (op & 0xFFF0u) == 0xF380u) cost.sets_primask = true;
    if (IsWide(op) && i + 3 < code.size()) {
      cost.cycles += kWideCycles;
      i += 4;
    } else {
      cost.cycles += Cycles16(op);
      i += 2;
    }
    ++cost.instructions;
  }
  return cost;
}

std::optional<std::uint32_t> LocateAccess(std::uint32_t base, std::span<const std::uint8_t> code, std::uint32_t addr,
                                          bool write, const Registers& regs) {
  for (std::size_t i = 0; i + 1 < code.size();) {
    const std::uint16_t op = HalfWord(code, i);
    const std::uint32_t pc = base + static_cast<std::uint32_t>(i);
    // The wide instructions of the M0 load and store no data, so they are stepped over.
    if (IsWide(op)) {
      i += 4;
      continue;
    }
    if (auto range = AccessOf(op, pc, regs); range && range->write == write && addr >= range->lo && addr < range->hi)
      return pc;
    i += 2;
  }
  return std::nullopt;
}

}  // namespace vboard
