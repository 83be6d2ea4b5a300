// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// The polled millisecond timer against the SysTick model.
#include <gtest/gtest.h>

#include "Tests/support/chip_fixture.h"
#include "Tests/support/fake_hooks.h"
#include "boot.h"

extern kvr_int32u millisecond_counter;
extern "C" std::uint32_t HAL_GetTick(void);

namespace {

constexpr std::uint32_t kCtrl = 0xE000E010, kLoad = 0xE000E014, kVal = 0xE000E018;
constexpr std::uint64_t kCyclesPerMs = 48000;

class Timer : public kvr::test::BoardTest {
 protected:
  Timer() { TimerInit(); }
  // Puts the chip just past the next wrap of SysTick.
  void PastNextWrap() { mcu.clock().Advance(mcu.systick().NextZeroCycle() - mcu.clock().Cycles()); }
};

TEST_F(Timer, InitProgramsAPolledOneMillisecondPeriod) {
  EXPECT_EQ(mcu.Peek(kLoad), kCyclesPerMs - 1);
  EXPECT_EQ(mcu.Peek(kCtrl) & 0x7u, 0x5u) << "enabled, core clock, no exception";
  EXPECT_EQ(TimerGet(), 0u);
}

TEST_F(Timer, CountsOneMillisecondPerWrap) {
  for (kvr_int32u ms = 1; ms <= 5; ms++) {
    PastNextWrap();
    EXPECT_EQ(TimerGet(), ms);
  }
}

TEST_F(Timer, TwoPollsInOneMillisecondCountOnce) {
  PastNextWrap();
  EXPECT_EQ(TimerGet(), 1u);
  TimerUpdate();
  EXPECT_EQ(TimerGet(), 1u);
}

TEST_F(Timer, NoPollForTenMillisecondsAddsOne) {
  mcu.clock().Advance(10 * kCyclesPerMs);
  EXPECT_EQ(TimerGet(), 1u);
  EXPECT_EQ(TimerGet(), 1u);
}

TEST_F(Timer, CountWrapsFromAllOnesToZero) {
  millisecond_counter = 0xFFFFFFFFu;
  PastNextWrap();
  EXPECT_EQ(TimerGet(), 0u);
}

// Every deadline compares the elapsed time with its limit; at the wrap, the last millisecond in
// the limit and the first past it must come out as anywhere else.
TEST(TimerElapsed, CountsAcrossTheWrapAsAnywhereElse) {
  struct Case {
    kvr_int32u start, now, elapsed;
  };
  const Case cases[] = {
      {5, 5, 0},          {5, 6, 1},           {5, 15, 10},         {5, 16, 11}, {0xFFFFFFFF, 0xFFFFFFFF, 0},
      {0xFFFFFFFF, 0, 1}, {0xFFFFFFFB, 5, 10}, {0xFFFFFFFB, 6, 11},
  };
  for (const Case& c : cases) EXPECT_EQ(TimerElapsed(c.start, c.now), c.elapsed) << c.start << " to " << c.now;
}

TEST_F(Timer, InitZeroesTheCount) {
  millisecond_counter = 12345u;
  TimerInit();
  EXPECT_EQ(TimerGet(), 0u);
}

TEST_F(Timer, AfterResetRegistersReadZeroAndTheCountStandsStill) {
  PastNextWrap();
  PastNextWrap();
  TimerUpdate();
  const kvr_int32u held = TimerGet();
  TimerReset();
  EXPECT_EQ(mcu.Peek(kCtrl), 0u);
  EXPECT_EQ(mcu.Peek(kLoad), 0u);
  EXPECT_EQ(mcu.Peek(kVal), 0u);
  mcu.clock().Advance(100 * kCyclesPerMs);
  EXPECT_EQ(TimerGet(), held);
  EXPECT_EQ(TimerGet(), held);
}

TEST_F(Timer, HalGetTickAndTimerGetEachPoll) {
  // A poll consumes the wrap flag: whichever of the two sees the wrap counts it, and only once.
  PastNextWrap();
  EXPECT_EQ(HAL_GetTick(), 1u);
  EXPECT_EQ(TimerGet(), 1u);
  PastNextWrap();
  EXPECT_EQ(TimerGet(), 2u);
  EXPECT_EQ(HAL_GetTick(), 2u);
}

}  // namespace
