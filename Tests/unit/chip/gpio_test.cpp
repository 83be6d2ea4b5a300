// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// The GPIO ports: reset values, output set/reset, and the pin levels that registers and the outside
// world make together.
#include <gtest/gtest.h>

#include <vector>

#include "Chip/chip.h"

namespace {

constexpr std::uint32_t kRcc = 0x40021000, kAhbEnr = kRcc + 0x14, kAhbRstr = kRcc + 0x28;
constexpr std::uint32_t kModer = 0x00, kOtyper = 0x04, kOspeedr = 0x08, kPupdr = 0x0C, kIdr = 0x10, kOdr = 0x14,
                        kBsrr = 0x18, kAfrh = 0x24, kBrr = 0x28;

class GpioModel : public ::testing::Test {
 protected:
  GpioModel() { mcu.Write(kAhbEnr, mcu.Peek(kAhbEnr) | (1u << 17) | (1u << 18) | (1u << 19) | (1u << 22), 4); }
  void W(std::uint32_t port, std::uint32_t off, std::uint32_t v, unsigned size = 4) { mcu.Write(port + off, v, size); }
  std::uint32_t R(std::uint32_t port, std::uint32_t off) { return mcu.Read(port + off, 4); }
  chip::Chip mcu;
};

constexpr std::uint32_t kA = 0x48000000, kB = 0x48000400, kC = 0x48000800, kF = 0x48001400;

TEST_F(GpioModel, PortsResetToTheirOwnValuesWithPortASwdPinsInAlternateMode) {
  struct Case {
    std::uint32_t port, moder, ospeedr, pupdr;
  };
  for (const Case c :
       {Case{kA, 0x28000000, 0x0C000000, 0x24000000}, Case{kB, 0, 0, 0}, Case{kC, 0, 0, 0}, Case{kF, 0, 0, 0}}) {
    EXPECT_EQ(R(c.port, kModer), c.moder) << std::hex << c.port;
    EXPECT_EQ(R(c.port, kOspeedr), c.ospeedr) << std::hex << c.port;
    EXPECT_EQ(R(c.port, kPupdr), c.pupdr) << std::hex << c.port;
    EXPECT_EQ(R(c.port, kOdr), 0u);
    EXPECT_EQ(R(c.port, kOtyper), 0u);
  }
}

TEST_F(GpioModel, BsrrSetsAndResetsInOneWriteWithSetWinningAndBrrResets) {
  W(kB, kOdr, 0x00F0);
  W(kB, kBsrr, 0x00110000u | 0x0101u);  // reset 0 and 4, set 0 and 8: pin 0 both, set wins
  EXPECT_EQ(R(kB, kOdr), 0x01E1u);
  W(kB, kBsrr + 2, 0x0020, 2);  // the upper half on its own resets
  EXPECT_EQ(R(kB, kOdr), 0x01C1u);
  W(kB, kBrr, 0x0101);
  EXPECT_EQ(R(kB, kOdr), 0x00C0u);
  EXPECT_EQ(R(kB, kBsrr), 0u) << "write-only";
  EXPECT_EQ(R(kB, kBrr), 0u) << "write-only";
}

// Pin 5 of port B with every combination that decides its level.
TEST_F(GpioModel, PinLevelFollowsOutputsThenOutsideDriveThenPulls) {
  enum Outside { kNone, kHigh, kLow };
  struct Case {
    std::uint32_t mode, open_drain, odr, pull;
    Outside outside;
    bool level, idr;
  };
  const Case cases[] = {
      {1, 0, 1, 0, kNone, true, true},    // push-pull output high
      {1, 0, 0, 1, kHigh, false, false},  // push-pull output low wins over everything
      {1, 1, 0, 0, kHigh, false, false},  // open drain pulls low
      {1, 1, 1, 0, kNone, false, false},  // open drain released floats
      {1, 1, 1, 1, kNone, true, true},    // ... or follows the pull-up
      {1, 1, 1, 0, kHigh, true, true},    // ... or what drives it
      {0, 0, 1, 0, kNone, false, false},  // input: ODR does not reach the pin
      {0, 0, 0, 1, kNone, true, true},    // pull-up
      {0, 0, 0, 2, kHigh, true, true},    // outside drive wins over the pull-down
      {0, 0, 0, 1, kLow, false, false},   // and over the pull-up
      {3, 0, 0, 0, kHigh, true, false},   // analog: the Schmitt trigger is off, IDR reads 0
      {2, 0, 1, 0, kLow, false, false},   // alternate function: left to the peripheral and the outside
  };
  auto& port = mcu.gpio('B');
  for (const Case& c : cases) {
    W(kB, kModer, c.mode << 10);
    W(kB, kOtyper, c.open_drain << 5);
    W(kB, kOdr, c.odr << 5);
    W(kB, kPupdr, c.pull << 10);
    if (c.outside == kNone) port.Release(5);
    else port.Drive(5, c.outside == kHigh);
    EXPECT_EQ(port.Level(5), c.level) << "mode " << c.mode << " od " << c.open_drain << " odr " << c.odr << " pull "
                                      << c.pull << " outside " << c.outside;
    EXPECT_EQ((R(kB, kIdr) >> 5) & 1u, c.idr ? 1u : 0u) << "mode " << c.mode << " pull " << c.pull;
  }
}

TEST_F(GpioModel, AnExternalPullUpHoldsAReleasedPinHighAndAPressTakesItLow) {
  auto& port = mcu.gpio('C');
  EXPECT_EQ(R(kC, kIdr) & (1u << 13), 0u) << "the chip alone pulls nothing up";
  port.SetExternalPullUps(1u << 13);  // a button's resistor, as on the Nucleo's PC13
  EXPECT_NE(R(kC, kIdr) & (1u << 13), 0u) << "the board's pull-up";
  EXPECT_EQ(R(kC, kIdr) & (1u << 12), 0u) << "a neighbour without one floats low";
  port.Drive(13, false);
  EXPECT_EQ(R(kC, kIdr) & (1u << 13), 0u);
  W(kC, kPupdr, 1u << 26);  // the port's weak pull-up cannot lift a pressed button
  EXPECT_EQ(R(kC, kIdr) & (1u << 13), 0u);
  port.Release(13);
  EXPECT_NE(R(kC, kIdr) & (1u << 13), 0u);
}

TEST_F(GpioModel, PinChangesAreReportedOncePerEdge) {
  std::vector<std::pair<unsigned, bool>> edges;
  mcu.gpio('A').on_pin_change = [&](unsigned pin, bool high) { edges.emplace_back(pin, high); };
  W(kA, kBsrr, 1u << 5);  // ODR set while the pin is an input: nothing on the pin
  EXPECT_TRUE(edges.empty());
  W(kA, kModer, R(kA, kModer) | (1u << 10));  // now an output: it rises
  W(kA, kBsrr, 1u << 5);                      // already high
  W(kA, kBrr, 1u << 5);
  const std::vector<std::pair<unsigned, bool>> expected = {{5, true}, {5, false}};
  EXPECT_EQ(edges, expected);
}

TEST_F(GpioModel, AResetPulseRestoresTheRegistersButNotWhatDrivesThePins) {
  auto& port = mcu.gpio('C');
  port.Drive(0, true);
  W(kC, kModer, 0x55555555);
  W(kC, kOdr, 0xFFFF);
  W(kC, kAfrh, 0x44);
  mcu.Write(kAhbRstr, 1u << 19, 4);
  W(kC, kModer, 0x1);  // ignored while the reset is held
  mcu.Write(kAhbRstr, 0, 4);
  EXPECT_EQ(R(kC, kModer), 0u);
  EXPECT_EQ(R(kC, kOdr), 0u);
  EXPECT_EQ(R(kC, kAfrh), 0u);
  EXPECT_EQ(R(kC, kIdr) & 1u, 1u) << "the outside still drives PC0";
}

}  // namespace
