// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// CPU support: interrupt masking, the byte copy with its COP service points, and the assertion trap.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstring>

#include "Tests/support/chip_fixture.h"
#include "Tests/support/fake_hooks.h"
#include "boot.h"

namespace {

using kvr::test::Hooks;

class Cpu : public kvr::test::BoardTest {};

kvr_addr Addr(const void* p) { return reinterpret_cast<kvr_addr>(p); }

TEST_F(Cpu, InitMasksInterruptsAndEnableUnmasks) {
  CpuInit();
  EXPECT_TRUE(core.primask);
  CpuIrqEnable();
  EXPECT_FALSE(core.primask);
}

TEST_F(Cpu, MemCopyServicesTheCopOncePerByte) {
  struct Case {
    kvr_int16u len;
  };
  for (const Case c : {Case{0}, Case{1}, Case{192}}) {
    std::array<kvr_int8u, 200> src{}, dst{};
    for (std::size_t i = 0; i < src.size(); i++) src[i] = static_cast<kvr_int8u>(i + 1);
    dst.fill(0xEE);
    Hooks().cop_service_calls = 0;
    CpuMemCopy(Addr(dst.data()), Addr(src.data()), c.len);
    EXPECT_EQ(Hooks().cop_service_calls, c.len);
    EXPECT_EQ(std::memcmp(dst.data(), src.data(), c.len), 0);
    EXPECT_EQ(dst[c.len], 0xEE) << "guard byte after the copy, len " << c.len;
  }
}

TEST_F(Cpu, MemCopyReachesChipMemory) {
  const std::array<kvr_int8u, 4> src = {1, 2, 3, 4};
  CpuMemCopy(0x20000000u, Addr(src.data()), 4);
  EXPECT_EQ(mcu.Peek(0x20000000u), 0x04030201u);
  std::array<kvr_int8u, 4> back{};
  CpuMemCopy(Addr(back.data()), 0x20000000u, 4);
  EXPECT_EQ(back, src);
}

TEST(Assert, TrueConditionHasNoEffect) {
  Hooks().cop_service_calls = 0;
  ASSERT_RT(1 + 1 == 2);
  EXPECT_EQ(Hooks().cop_service_calls, 0u);
}

// The failure loop must keep servicing the COP and never come back: the child leaves only through
// the hook after many services; returning from the assertion would exit with another status.
TEST(AssertDeathTest, FailureServicesTheCopForeverAndNeverReturns) {
  EXPECT_EXIT(
      {
        Hooks().on_cop_service = [] {
          if (Hooks().cop_service_calls == 100000) _exit(42);
        };
        ASSERT_RT(2 + 2 == 5);
        _exit(1);
      },
      ::testing::ExitedWithCode(42), "");
}

TEST(Cop, InitAndServiceReachTheBoardHooks) {
  Hooks() = {};
  CopInit();
  CopService();
  CopService();
  EXPECT_EQ(Hooks().cop_init_calls, 1u);
  EXPECT_EQ(Hooks().cop_service_calls, 2u);
}

}  // namespace
