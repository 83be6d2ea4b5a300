// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// SysTick as the Cortex-M0 has it, driven through the bus.
#include <gtest/gtest.h>

#include "Chip/chip.h"

namespace {

// Steps the simulated clock by exact counts and checks the SysTick counter, its COUNTFLAG and its
// pending exception. Peek looks at a register without side effects, while a Read of CTRL clears
// COUNTFLAG, so swapping one for the other can change what a later check sees.
constexpr std::uint32_t kCtrl = 0xE000E010, kLoad = 0xE000E014, kVal = 0xE000E018;
constexpr std::uint32_t kCountFlag = 1u << 16;

class SysTickModel : public ::testing::Test {
 protected:
  // Bus accesses must take no time, or they would add ticks to the exact counts in the tests.
  SysTickModel() { mcu.access_cycles = 0; }
  // CTRL comes last so that counting starts from a cleared counter. A ctrl of 0x5 is ENABLE with
  // the core clock. Tick 1 loads LOAD, so the counter reaches 0 at tick LOAD + 1: tick 100 for 99.
  void Start(std::uint32_t load, std::uint32_t ctrl = 0x5) {
    mcu.Write(kLoad, load, 4);
    mcu.Write(kVal, 0, 4);
    mcu.Write(kCtrl, ctrl, 4);
  }
  chip::Chip mcu;
};

TEST_F(SysTickModel, CountsDownFromLoadAndSetsCountFlagAtEachWrap) {
  Start(99);
  mcu.clock().Advance(1);  // the first tick after the VAL write loads LOAD
  EXPECT_EQ(mcu.Peek(kVal), 99u);
  mcu.clock().Advance(98);
  EXPECT_EQ(mcu.Peek(kVal), 1u);
  EXPECT_EQ(mcu.Read(kCtrl, 4) & kCountFlag, 0u);
  mcu.clock().Advance(1);
  EXPECT_EQ(mcu.Peek(kVal), 0u);
  EXPECT_NE(mcu.Read(kCtrl, 4) & kCountFlag, 0u);
  mcu.clock().Advance(1);
  EXPECT_EQ(mcu.Peek(kVal), 99u) << "one period is LOAD + 1 clocks";
}

TEST_F(SysTickModel, ReadingCtrlClearsCountFlagButPeekDoesNot) {
  Start(9);
  // With LOAD 9 the counter reaches 0 at ticks 10, 20 and 30.
  mcu.clock().Advance(35);  // several wraps
  EXPECT_NE(mcu.Peek(kCtrl) & kCountFlag, 0u);
  EXPECT_NE(mcu.Peek(kCtrl) & kCountFlag, 0u);
  EXPECT_NE(mcu.Read(kCtrl, 4) & kCountFlag, 0u);
  EXPECT_EQ(mcu.Read(kCtrl, 4) & kCountFlag, 0u) << "many wraps still make one flag";
}

TEST_F(SysTickModel, WritingValClearsCounterAndCountFlag) {
  Start(9);
  mcu.clock().Advance(15);
  mcu.Write(kVal, 0x1234, 4);
  EXPECT_EQ(mcu.Peek(kVal), 0u);
  EXPECT_EQ(mcu.Peek(kCtrl) & kCountFlag, 0u);
}

// A new period takes effect at once, though the wrap due under the old one was already known.
TEST_F(SysTickModel, AWrapComesAtTheNewPeriodAfterLoadAndValAreWritten) {
  Start(999);
  mcu.clock().Advance(500);
  EXPECT_EQ(mcu.Read(kCtrl, 4) & kCountFlag, 0u);
  mcu.Write(kLoad, 99, 4);
  mcu.Write(kVal, 0, 4);
  // Tick 1 loads 99, tick 100 reaches 0 and tick 101 reloads; the old period had 500 ticks left to
  // its wrap.
  mcu.clock().Advance(101);
  EXPECT_NE(mcu.Read(kCtrl, 4) & kCountFlag, 0u);
  EXPECT_EQ(mcu.Peek(kVal), 99u);
}

TEST_F(SysTickModel, ReloadIs24Bits) {
  mcu.Write(kLoad, 0xFFFFFFFF, 4);
  EXPECT_EQ(mcu.Peek(kLoad), 0x00FFFFFFu);
}

TEST_F(SysTickModel, ClockSourceClearCountsAtAnEighthOfTheCoreClock) {
  Start(9, 0x1);
  // The wrap needs ten ticks of 8 clocks each, 80 in all, so 79 must not reach it.
  mcu.clock().Advance(8 * 10 - 1);
  EXPECT_EQ(mcu.Read(kCtrl, 4) & kCountFlag, 0u);
  mcu.clock().Advance(8);
  EXPECT_NE(mcu.Read(kCtrl, 4) & kCountFlag, 0u);
}

TEST_F(SysTickModel, StoppedCounterHoldsItsValueAndNeverWraps) {
  Start(9);
  mcu.clock().Advance(4);
  mcu.Write(kCtrl, 0x4, 4);
  const auto held = mcu.Peek(kVal);
  mcu.clock().Advance(1000);
  EXPECT_EQ(mcu.Peek(kVal), held);
  EXPECT_EQ(mcu.Read(kCtrl, 4) & kCountFlag, 0u);
}

TEST_F(SysTickModel, ZeroReloadStopsAtZero) {
  Start(0);
  mcu.clock().Advance(1000);
  EXPECT_EQ(mcu.Peek(kVal), 0u);
  EXPECT_EQ(mcu.Read(kCtrl, 4) & kCountFlag, 0u);
}

TEST_F(SysTickModel, TickIntPendsTheExceptionAtWrap) {
  // 0x7 adds TICKINT; the wrap falls at tick 10, between the looks at 5 and 15.
  Start(9, 0x7);
  mcu.clock().Advance(5);
  mcu.Sync();
  EXPECT_FALSE(mcu.ppb().systick_pending);
  mcu.clock().Advance(10);
  mcu.Sync();
  EXPECT_TRUE(mcu.ppb().systick_pending);
}

}  // namespace
