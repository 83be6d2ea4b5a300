// SRAM at power-on: not zeros, as on the chip, so that the start-up's clearing of .bss is needed.
#include <gtest/gtest.h>

#include <algorithm>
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

}  // namespace
