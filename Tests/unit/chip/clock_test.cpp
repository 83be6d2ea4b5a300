// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// Virtual time: cycles to picoseconds and back, at frequencies whose ratio to a second reduces
// well (8, 48 MHz) and at ones that do not, up to times whose products no longer fit 64 bits.
#include <gtest/gtest.h>

#include "Chip/clock.h"

namespace {

constexpr std::uint64_t kPsPerSecond = 1'000'000'000'000ull;

std::uint64_t ExactPs(std::uint64_t cycles, std::uint32_t hz) {
  return static_cast<std::uint64_t>(static_cast<unsigned __int128>(cycles) * kPsPerSecond / hz);
}

TEST(Clock, CyclesAndPicosecondsAgreeWithTheExactRatio) {
  for (const std::uint32_t hz : {8'000'000u, 48'000'000u, 7'999'999u, 4'294'967'291u}) {
    for (const std::uint64_t cycles : {1ull, 3ull, 10'000'000ull, 1'000'000'000'000'000ull}) {
      SCOPED_TRACE(testing::Message() << hz << " Hz, " << cycles << " cycles");
      chip::Clock clock;
      clock.SetHz(hz);
      clock.Advance(cycles);
      EXPECT_EQ(clock.NowPs(), ExactPs(cycles, hz));
      // Back again: the first cycle at or after a moment.
      chip::Clock back;
      back.SetHz(hz);
      back.AdvanceToPs(ExactPs(cycles, hz) + 1);
      EXPECT_GE(back.NowPs(), ExactPs(cycles, hz) + 1);
      EXPECT_LT(back.PsAtCycle(back.Cycles() - 1), ExactPs(cycles, hz) + 1);
    }
  }
}

TEST(Clock, TimeRunsOnAcrossAChangeOfFrequency) {
  chip::Clock clock;
  clock.Advance(8'000'000);  // a second at the reset frequency
  clock.SetHz(48'000'000);
  clock.Advance(48'000'000);
  EXPECT_EQ(clock.NowPs(), 2 * kPsPerSecond);
  EXPECT_EQ(clock.PsAtCycle(4'000'000), kPsPerSecond) << "a cycle before the change is the change's moment";
}

}  // namespace
