// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// The RCC model: clock tree settling, frequency, clock gates and reset pulses.
#include <gtest/gtest.h>

#include <vector>

#include "Chip/chip.h"

namespace {

// Drives a whole simulated chip through its bus: the tests write RCC registers, move simulated
// time forward and check the status bits and frequencies that result. Oscillators, the PLL and the
// system clock switch settle over time, so a wait stands between asking for a clock and finding it
// in use. Each test builds its own Chip, so no clock setup carries over.
constexpr std::uint32_t kRcc = 0x40021000, kCr = kRcc, kCfgr = kRcc + 4, kApb1Rstr = kRcc + 0x10, kAhbEnr = kRcc + 0x14,
                        kApb1Enr = kRcc + 0x1C, kCfgr2 = kRcc + 0x2C;
constexpr std::uint32_t kFlashAcr = 0x40022000;  // LATENCY 1 before the clock goes above 24 MHz

TEST(RccModel, ResetsToTheHsiAt8MHzWithSramAndFlashClocksOn) {
  chip::Chip mcu;
  EXPECT_EQ(mcu.Peek(kCr) & 0x3u, 0x3u);
  EXPECT_EQ(mcu.Peek(kCfgr), 0u);
  EXPECT_EQ(mcu.Peek(kAhbEnr), 0x14u);
  EXPECT_EQ(mcu.clock().Hz(), 8'000'000u);
}

constexpr std::uint32_t kHseInputHz = 8'000'000;  // what a board such as the Nucleo feeds in

TEST(RccModel, WithoutAClockOnItsInputTheHseNeverGetsReady) {
  chip::Chip mcu;
  // Bit 18 is HSEBYP and bit 16 HSEON. hse_input_hz keeps its default here, so HSERDY (bit 17)
  // must stay clear after the wait.
  mcu.Write(kCr, mcu.Peek(kCr) | (1u << 18) | (1u << 16), 4);
  mcu.clock().AdvanceUs(1000);
  EXPECT_EQ(mcu.Read(kCr, 4) & (1u << 17), 0u);
}

TEST(RccModel, PllFromHseBypassReaches48MHzOnlyAfterLockAndSwitch) {
  chip::Chip mcu;
  mcu.rcc().hse_input_hz = kHseInputHz;
  mcu.Write(kFlashAcr, 1u, 4);
  mcu.Write(kCr, mcu.Peek(kCr) | (1u << 18) | (1u << 16), 4);
  EXPECT_EQ(mcu.Read(kCr, 4) & (1u << 17), 0u) << "HSE is not ready at once";
  mcu.clock().AdvanceUs(10);
  EXPECT_NE(mcu.Read(kCr, 4) & (1u << 17), 0u);
  mcu.Write(kCfgr, (2u << 15) | (0xAu << 18), 4);
  // Must follow the CFGR write, which leaves PLLXTPRE clear and so would set the divider back to
  // 1. PREDIV 1 divides by 2: 8 MHz / 2 * 12 = 48 MHz.
  mcu.Write(kCfgr2, 1u, 4);
  mcu.Write(kCfgr, mcu.Peek(kCfgr) | 2u, 4);  // switching before the PLL runs does nothing
  mcu.clock().Advance(100);
  // SWS (bits 3:2) tells which clock really runs the system; it stays 0, the HSI, although SW
  // already asks for the PLL.
  EXPECT_EQ(mcu.Read(kCfgr, 4) & 0xCu, 0u);
  mcu.Write(kCr, mcu.Peek(kCr) | (1u << 24), 4);
  EXPECT_EQ(mcu.Read(kCr, 4) & (1u << 25), 0u);
  mcu.clock().AdvanceUs(200);
  EXPECT_NE(mcu.Read(kCr, 4) & (1u << 25), 0u);
  mcu.Write(kCfgr, (mcu.Peek(kCfgr) & ~3u) | 2u, 4);
  mcu.clock().Advance(100);
  EXPECT_EQ(mcu.Read(kCfgr, 4) & 0xCu, 0x8u);
  EXPECT_EQ(mcu.clock().Hz(), 48'000'000u);
  EXPECT_EQ(mcu.rcc().PclkHz(), 48'000'000u);
}

// CFGR's PLLXTPRE is CFGR2's PREDIV[0] under another name: a write to either shows in both, and the
// PLL's input divider follows it. A plain CFGR write after CFGR2 thus takes the HSE undivided.
TEST(RccModel, PllXtPreIsThePredividersLowestBit) {
  struct Write {
    std::uint32_t reg, value;
  };
  struct Case {
    const char* what;
    std::vector<Write> writes;
    std::uint32_t prediv, pll_hz;
  };
  constexpr std::uint32_t kPllXtPre = 1u << 17, kHseX12 = (2u << 15) | (0xAu << 18);
  // The last row shows that only bit 0 is shared: PREDIV 5 (/6) becomes 4 (/5) when CFGR is
  // written with PLLXTPRE clear, so 8 MHz / 5 * 12 = 19.2 MHz.
  const Case cases[] = {
      {"CFGR2 /2, then CFGR without PLLXTPRE", {{kCfgr2, 1}, {kCfgr, kHseX12}}, 0, 96'000'000},
      {"CFGR with PLLXTPRE", {{kCfgr, kHseX12 | kPllXtPre}}, 1, 48'000'000},
      {"CFGR, then CFGR2 /2", {{kCfgr, kHseX12}, {kCfgr2, 1}}, 1, 48'000'000},
      {"CFGR2 /6, then CFGR without PLLXTPRE", {{kCfgr2, 5}, {kCfgr, kHseX12}}, 4, 19'200'000},
  };
  for (const Case& c : cases) {
    chip::Chip mcu;
    mcu.rcc().hse_input_hz = kHseInputHz;
    for (const Write& w : c.writes) mcu.Write(w.reg, w.value, 4);
    EXPECT_EQ(mcu.Read(kCfgr2, 4), c.prediv) << c.what;
    EXPECT_EQ((mcu.Read(kCfgr, 4) & kPllXtPre) != 0, (c.prediv & 1u) != 0) << c.what;
    // No row turns the PLL on, so PllHz() gives the rate that the settings describe.
    EXPECT_EQ(mcu.rcc().PllHz(), c.pll_hz) << c.what;
  }
}

TEST(RccModel, ABlockWithoutItsClockIgnoresWritesAndReadsZero) {
  chip::Chip mcu;
  constexpr std::uint32_t kGpioAModer = 0x48000000;
  mcu.Write(kGpioAModer, 0x1234, 4);
  EXPECT_EQ(mcu.Read(kGpioAModer, 4), 0u);
  mcu.Write(kAhbEnr, mcu.Peek(kAhbEnr) | (1u << 17), 4);
  mcu.Write(kGpioAModer, 0x1234, 4);
  EXPECT_EQ(mcu.Read(kGpioAModer, 4), 0x1234u);
}

TEST(RccModel, AResetPulseReturnsTheBlockToItsResetValues) {
  chip::Chip mcu;
  constexpr std::uint32_t kUsart2Brr = 0x4000440C;
  mcu.Write(kApb1Enr, 1u << 17, 4);
  mcu.Write(kUsart2Brr, 833, 4);
  ASSERT_EQ(mcu.Read(kUsart2Brr, 4), 833u);
  mcu.Write(kApb1Rstr, 0xFFFFFFFFu, 4);
  // The reset lasts until its bit is cleared, so a pulse takes two writes.
  mcu.Write(kApb1Rstr, 0, 4);
  EXPECT_EQ(mcu.Read(kUsart2Brr, 4), 0u);
}

}  // namespace

namespace {

constexpr std::uint32_t kRccBase = 0x40021000;

// Runs the system from the PLL fed by the HSE, as the board does.
void RunFromPll(chip::Chip& mcu) {
  // The caller must have set hse_input_hz, or the HSE never gets ready and the check at the end
  // fails.
  mcu.Write(kFlashAcr, 1u, 4);
  mcu.Write(kRccBase, mcu.Peek(kRccBase) | (1u << 18) | (1u << 16), 4);
  mcu.clock().AdvanceUs(10);
  mcu.Write(kRccBase + 4, (2u << 15) | (0xAu << 18), 4);
  mcu.Write(kRccBase + 0x2C, 1u, 4);
  mcu.Write(kRccBase, mcu.Read(kRccBase, 4) | (1u << 24), 4);
  mcu.clock().AdvanceUs(200);
  mcu.Write(kRccBase + 4, mcu.Read(kRccBase + 4, 4) | 2u, 4);
  mcu.clock().Advance(100);
  ASSERT_EQ(mcu.Read(kRccBase + 4, 4) & 0xCu, 0x8u);
}

TEST(RccModel, AClockThatRunsTheSystemCannotBeStopped) {
  chip::Chip mcu;
  mcu.rcc().hse_input_hz = kHseInputHz;
  RunFromPll(mcu);
  // One write asks all three to stop. The running PLL holds its own bit and that of the HSE
  // feeding it, while HSION clears.
  mcu.Write(kRccBase, mcu.Read(kRccBase, 4) & ~((1u << 24) | (1u << 16) | 1u), 4);
  EXPECT_EQ(mcu.Read(kRccBase, 4) & ((1u << 24) | (1u << 16)), (1u << 24) | (1u << 16))
      << "PLL and its HSE source stay on";
  EXPECT_EQ(mcu.Read(kRccBase, 4) & 1u, 0u) << "the HSI is free to stop";
  // The HSI is still off here, so the switch has to wait for the next write to turn it on.
  mcu.Write(kRccBase + 4, mcu.Read(kRccBase + 4, 4) & ~3u, 4);  // back to the HSI
  mcu.Write(kRccBase, mcu.Read(kRccBase, 4) | 1u, 4);
  mcu.clock().Advance(100);
  ASSERT_EQ(mcu.Read(kRccBase + 4, 4) & 0xCu, 0u);
  // Takes effect now that SWS shows the HSI: neither clock feeds the system any more, and the
  // ready bits 25 and 17 fall too.
  mcu.Write(kRccBase, mcu.Read(kRccBase, 4) & ~((1u << 24) | (1u << 16)), 4);
  EXPECT_EQ(mcu.Read(kRccBase, 4) & ((1u << 25) | (1u << 24) | (1u << 17) | (1u << 16)), 0u);
  EXPECT_EQ(mcu.clock().Hz(), 8'000'000u);
}

TEST(RccModel, ASwitchToAClockThatIsNotReadyHappensOnceItIs) {
  chip::Chip mcu;
  mcu.rcc().hse_input_hz = kHseInputHz;
  mcu.Write(kRccBase + 4, 1u, 4);  // SW = HSE before the HSE runs
  mcu.clock().Advance(100);
  EXPECT_EQ(mcu.Read(kRccBase + 4, 4) & 0xCu, 0u);
  mcu.Write(kRccBase, mcu.Peek(kRccBase) | (1u << 18) | (1u << 16), 4);
  // CFGR is not written again: the request made before the HSE ran is kept and takes effect once
  // it is ready.
  mcu.clock().AdvanceUs(10);
  EXPECT_EQ(mcu.Read(kRccBase + 4, 4) & 0xCu, 0x4u);
}

TEST(RccModel, APeripheralHeldInResetIgnoresWrites) {
  chip::Chip mcu;
  constexpr std::uint32_t kUsart2Brr = 0x4000440C;
  // The clock goes on first, so that the write lost below is due to the reset and not to a closed
  // clock gate.
  mcu.Write(kRccBase + 0x1C, 1u << 17, 4);
  mcu.Write(kRccBase + 0x10, 1u << 17, 4);
  mcu.Write(kUsart2Brr, 833, 4);
  EXPECT_EQ(mcu.Read(kUsart2Brr, 4), 0u);
  mcu.Write(kRccBase + 0x10, 0, 4);
  mcu.Write(kUsart2Brr, 833, 4);
  EXPECT_EQ(mcu.Read(kUsart2Brr, 4), 833u);
}

}  // namespace
