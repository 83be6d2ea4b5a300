// The chip's bus: what lies outside its map, and the time every access takes.
#include <gtest/gtest.h>

#include <vector>

#include "Chip/chip.h"

namespace {

TEST(ChipBus, UnmappedAccessFaultsWithItsAddress) {
  chip::Chip mcu;
  std::vector<chip::Fault> faults;
  mcu.faults().SetHandler([&](const chip::Fault& f) { faults.push_back(f); });
  mcu.Read(0x30000000, 4);
  mcu.Write(0x08001000, 0, 4);  // flash is not writable as memory
  ASSERT_EQ(faults.size(), 2u);
  EXPECT_EQ(faults[0].addr, 0x30000000u);
  EXPECT_TRUE(faults[1].write);
}

TEST(ChipBus, EveryAccessAdvancesTheClock) {
  chip::Chip mcu;
  const auto before = mcu.clock().Cycles();
  mcu.Read(0x20000100, 4);
  EXPECT_EQ(mcu.clock().Cycles(), before + mcu.access_cycles);
}

}  // namespace
