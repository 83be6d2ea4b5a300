// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// SRAM at power-on: not zeros, as on the chip, so that the start-up's clearing of .bss is needed,
// and a pattern of its own for each run.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "Chip/chip.h"

namespace {

TEST(Sram, PowerOnLeavesAPatternThatIsNotZeroAndNotWhatTheLastRunWrote) {
  chip::Chip mcu;
  const std::vector<std::uint8_t> at_power_on(mcu.sram().begin(), mcu.sram().end());
  const auto zeros = std::count(at_power_on.begin(), at_power_on.end(), std::uint8_t{0});
  EXPECT_LT(zeros, static_cast<std::ptrdiff_t>(at_power_on.size() / 100)) << "mostly non-zero";
  // No word of .bss could be mistaken for cleared: no run of four zero bytes.
  for (std::size_t i = 0; i + 4 <= at_power_on.size(); i += 4) {
    ASSERT_FALSE(std::all_of(at_power_on.begin() + static_cast<std::ptrdiff_t>(i),
                             at_power_on.begin() + static_cast<std::ptrdiff_t>(i + 4), [](auto b) { return b == 0; }))
        << "a zero word at offset " << i;
  }
  std::fill(mcu.sram().begin(), mcu.sram().end(), std::uint8_t{0});
  mcu.PowerOnReset();
  EXPECT_EQ(std::vector<std::uint8_t>(mcu.sram().begin(), mcu.sram().end()), at_power_on)
      << "a power cycle brings the pattern back, whatever the last run left";
}

// Each chip its own pattern, the same one at each of its power-ons; a chip made with the seed of
// another comes up as that one did.
TEST(Sram, ThePatternIsTheSeedsAndARunCanBeRepeatedWithIt) {
  chip::Chip mcu;
  EXPECT_EQ(mcu.sram_seed, chip::Chip::ProcessSramSeed());
  if (const char* env = std::getenv("KVR_SRAM_SEED")) {
    EXPECT_EQ(mcu.sram_seed, std::strtoull(env, nullptr, 0)) << "the seed KVR_SRAM_SEED sets";
  }
  const std::vector<std::uint8_t> first(mcu.sram().begin(), mcu.sram().end());
  chip::Chip other;
  other.sram_seed = mcu.sram_seed + 1;
  other.PowerOnReset();
  const std::vector<std::uint8_t> second(other.sram().begin(), other.sram().end());
  std::size_t same = 0;
  for (std::size_t i = 0; i < first.size(); i++) same += first[i] == second[i];
  EXPECT_LT(same, first.size() / 100) << "another seed, another pattern";
  other.sram_seed = mcu.sram_seed;
  other.PowerOnReset();
  EXPECT_EQ(std::vector<std::uint8_t>(other.sram().begin(), other.sram().end()), first);
}

}  // namespace
