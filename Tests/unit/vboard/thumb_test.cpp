// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// Cycle counts of Thumb blocks, and finding the instruction of a faulting access.
#include "Host/vboard/thumb.h"

#include <gtest/gtest.h>

#include <vector>

namespace vboard {
namespace {

std::vector<std::uint8_t> Code(std::initializer_list<std::uint16_t> halfwords) {
  std::vector<std::uint8_t> out;
  for (std::uint16_t h : halfwords) {
    out.push_back(static_cast<std::uint8_t>(h));
    out.push_back(static_cast<std::uint8_t>(h >> 8));
  }
  return out;
}

TEST(Thumb, BlockCost_CountsInstructionsAndCyclesOfTheM0) {
  struct Case {
    std::initializer_list<std::uint16_t> code;
    std::uint32_t instructions, cycles;
    bool sets_primask;
  };
  const Case cases[] = {
      {{0x2001}, 1, 1, false},          // movs r0, #1
      {{0x6801}, 1, 2, false},          // ldr r1, [r0]
      {{0x4801}, 1, 2, false},          // ldr r0, [pc, #4]
      {{0xB510}, 1, 3, false},          // push {r4, lr}
      {{0xBD10}, 1, 5, false},          // pop {r4, pc}: 4 + N
      {{0xC80E}, 1, 4, false},          // ldmia r0!, {r1-r3}
      {{0xF000, 0xF800}, 1, 4, false},  // bl
      {{0xD1FE}, 1, 3, false},          // bne (taken: it ends the block)
      {{0x4770}, 1, 3, false},          // bx lr
      {{0xB662}, 1, 1, true},           // cpsie i
      {{0xF380, 0x8810}, 1, 4, true},   // msr PRIMASK, r0
      {{0x2001, 0x6801, 0x3001, 0xE7FB}, 4, 7, false},
  };
  for (const Case& c : cases) {
    const auto code = Code(c.code);
    const BlockCost cost = CostOfBlock(code);
    EXPECT_EQ(cost.instructions, c.instructions) << std::hex << *c.code.begin();
    EXPECT_EQ(cost.cycles, c.cycles) << std::hex << *c.code.begin();
    EXPECT_EQ(cost.sets_primask, c.sets_primask) << std::hex << *c.code.begin();
  }
}

TEST(Thumb, LocateAccess_FindsTheInstructionWhoseAddressAndDirectionMatch) {
  // movs r3, #0 ; ldr r1, [r0, #4] ; bl ... ; strh r1, [r2, #2] ; push {r4, lr}
  const auto code = Code({0x2300, 0x6841, 0xF000, 0xF800, 0x8051, 0xB510});
  Registers regs{};
  regs[0] = 0x30000000;
  regs[2] = 0x08001000;
  regs[13] = 0x20008000;
  const std::uint32_t base = 0x08000100;
  EXPECT_EQ(LocateAccess(base, code, 0x30000004, false, regs), base + 2);
  EXPECT_EQ(LocateAccess(base, code, 0x08001002, true, regs), base + 8);
  EXPECT_EQ(LocateAccess(base, code, 0x20007FFC, true, regs), base + 10);
  EXPECT_FALSE(LocateAccess(base, code, 0x30000004, true, regs));  // read there, not written
  EXPECT_FALSE(LocateAccess(base, code, 0x40000000, false, regs));
}

}  // namespace
}  // namespace vboard
