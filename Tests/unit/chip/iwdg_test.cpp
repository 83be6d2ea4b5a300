// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// The independent watchdog through the bus: keys, prescaler and reload value with their update
// delay, the window, the hardware watchdog of the option bytes, and the reset when it runs out.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "Chip/chip.h"

namespace {

constexpr std::uint32_t kKr = 0x40003000, kPr = kKr + 0x04, kRlr = kKr + 0x08, kSr = kKr + 0x0C, kWinr = kKr + 0x10;
constexpr std::uint32_t kReload = 0xAAAA, kStart = 0xCCCC, kUnlock = 0x5555;
constexpr std::uint64_t kPsPerUs = 1'000'000;

class Watchdog : public ::testing::Test {
 protected:
  Watchdog() {
    mcu.access_cycles = 0;
    mcu.iwdg().on_expiry = [this] { expired_at_us = mcu.clock().NowPs() / kPsPerUs; };
  }
  // Virtual time moves on with the core looking at SR every 10 us, as a busy firmware would.
  void RunUs(std::uint64_t us) {
    for (std::uint64_t t = 0; t < us && !expired_at_us; t += 10) {
      mcu.clock().AdvanceUs(10);
      (void)mcu.Read(kSr, 4);
    }
  }
  void Configure(std::uint32_t pr, std::uint32_t rlr) {
    mcu.Write(kKr, kUnlock, 4);
    mcu.Write(kPr, pr, 4);
    mcu.Write(kRlr, rlr, 4);
    while (mcu.Read(kSr, 4) != 0) mcu.clock().AdvanceUs(10);
  }
  std::uint64_t NowUs() { return mcu.clock().NowPs() / kPsPerUs; }

  chip::Chip mcu;
  std::optional<std::uint64_t> expired_at_us;
};

// The time from a reload to the reset: (RL + 1) * (4 << PR) LSI cycles at 40 kHz.
TEST_F(Watchdog, RunsOutAfterTheReloadValueTimesThePrescalersPeriod) {
  struct Case {
    std::uint32_t pr, rlr;
    std::uint64_t timeout_us;
  };
  for (const Case c : {Case{0, 0xFFF, 409'600}, Case{0, 0, 100}, Case{3, 999, 800'000}, Case{6, 0xFFF, 26'214'400},
                       Case{7, 0xFFF, 26'214'400}}) {
    chip::Chip chip;
    chip.access_cycles = 0;
    chip.iwdg().on_expiry = [] {};
    const std::string what = "PR " + std::to_string(c.pr) + ", RLR " + std::to_string(c.rlr);
    chip.Write(kKr, kStart, 4);
    chip.Write(kKr, kUnlock, 4);
    chip.Write(kPr, c.pr, 4);
    chip.Write(kRlr, c.rlr, 4);
    chip.clock().AdvanceUs(200);
    chip.Write(kKr, kReload, 4);
    const std::uint64_t reload_ps = chip.clock().NowPs();
    EXPECT_EQ(chip.iwdg().ExpiryPs() - reload_ps, c.timeout_us * kPsPerUs) << what;
    chip.clock().AdvanceToPs(reload_ps + (c.timeout_us - 1) * kPsPerUs);
    (void)chip.Read(kSr, 4);
    EXPECT_FALSE(chip.iwdg().expired()) << what;
    chip.clock().AdvanceToPs(reload_ps + c.timeout_us * kPsPerUs);
    (void)chip.Read(kSr, 4);
    EXPECT_TRUE(chip.iwdg().expired()) << what;
  }
}

TEST_F(Watchdog, StartsOnlyByItsKeyAndThenNeitherAKeyNorTheFirmwareStopsIt) {
  RunUs(1'000'000);
  EXPECT_FALSE(expired_at_us) << "not started: it never runs out";
  mcu.Write(kKr, kStart, 4);
  const std::uint64_t start = NowUs();
  for (std::uint32_t key : {0x0000u, 0xFFFFu, kUnlock, 0x1234u}) mcu.Write(kKr, key, 4);
  RunUs(500'000);
  ASSERT_TRUE(expired_at_us);
  EXPECT_EQ(*expired_at_us - start, 409'600u) << "from its reset value 0xFFF at /4";
  mcu.PowerOnReset();
  expired_at_us.reset();
  RunUs(1'000'000);
  EXPECT_FALSE(expired_at_us) << "a reset stops it";
}

TEST_F(Watchdog, ReloadsInTimeKeepItFromRunningOutAndAreRecorded) {
  mcu.Write(kKr, kStart, 4);
  for (int i = 0; i < 10; i++) {
    RunUs(400'000);
    mcu.Write(kKr, kReload, 4);
  }
  EXPECT_FALSE(expired_at_us);
  EXPECT_EQ(mcu.iwdg().reloads(), 10u);
  EXPECT_EQ(mcu.iwdg().longest_reload_gap_ps(), 400'000 * kPsPerUs);
  RunUs(410'000);
  EXPECT_TRUE(expired_at_us) << "the next reload came too late";
}

// PR, RLR and WINR change only after the unlock key, which any other key takes back, and the
// change reaches the counter 5 LSI cycles (125 us) later; until then SR shows it on its way and
// the register reads the value in use.
TEST_F(Watchdog, RegistersChangeOnlyAfterTheUnlockKeyAndSomeLsiCyclesLater) {
  mcu.Write(kPr, 3, 4);
  mcu.Write(kRlr, 100, 4);
  EXPECT_EQ(mcu.Read(kPr, 4), 0u) << "locked";
  EXPECT_EQ(mcu.Read(kRlr, 4), 0xFFFu);
  EXPECT_EQ(mcu.Read(kSr, 4), 0u);
  mcu.Write(kKr, kUnlock, 4);
  mcu.Write(kPr, 3, 4);
  mcu.Write(kRlr, 100, 4);
  mcu.Write(kWinr, 50, 4);
  EXPECT_EQ(mcu.Read(kSr, 4), 7u) << "PVU, RVU, WVU";
  EXPECT_EQ(mcu.Read(kPr, 4), 0u);
  mcu.Write(kPr, 5, 4);  // ignored while the last change is on its way
  mcu.clock().AdvanceUs(124);
  EXPECT_EQ(mcu.Read(kSr, 4), 7u);
  mcu.clock().AdvanceUs(1);
  EXPECT_EQ(mcu.Read(kSr, 4), 0u);
  EXPECT_EQ(mcu.Read(kPr, 4), 3u);
  EXPECT_EQ(mcu.Read(kRlr, 4), 100u);
  EXPECT_EQ(mcu.Read(kWinr, 4), 50u);
  mcu.Write(kKr, kReload, 4);
  mcu.Write(kRlr, 7, 4);
  mcu.clock().AdvanceUs(200);
  EXPECT_EQ(mcu.Read(kRlr, 4), 100u) << "the reload key locked the registers again";
}

// With a window below 0xFFF a reload while the counter is still above it resets the chip.
TEST_F(Watchdog, AReloadBeforeTheWindowOpensResetsTheChip) {
  mcu.Write(kKr, kStart, 4);
  mcu.Write(kKr, kUnlock, 4);
  mcu.Write(kWinr, 0x800, 4);
  RunUs(300'000);  // the counter is at 0x447: inside the window
  mcu.Write(kKr, kReload, 4);
  EXPECT_FALSE(expired_at_us);
  RunUs(100'000);  // 0xC17 since that reload: still above the window
  mcu.Write(kKr, kReload, 4);
  ASSERT_TRUE(expired_at_us);
  EXPECT_EQ(*expired_at_us, NowUs());
}

// WDG_SW cleared in the option bytes: the watchdog runs from every reset, with nothing written.
TEST_F(Watchdog, AHardwareWatchdogRunsFromResetAsTheOptionBytesSay) {
  constexpr std::uint32_t kUserOption = 0x1FFFF802;
  EXPECT_EQ(mcu.Read(kUserOption, 2) & 0x1u, 1u) << "factory setting: WDG_SW set";
  mcu.SetHardwareWatchdog(true);
  const std::uint32_t user = mcu.Read(kUserOption, 2);
  EXPECT_EQ(user & 0x1u, 0u);
  EXPECT_EQ((user >> 8) & 0xFFu, ~user & 0xFFu) << "nUSER is its complement";
  RunUs(1'000'000);
  EXPECT_FALSE(expired_at_us) << "taken at the next reset";
  mcu.PowerOnReset();
  RunUs(1'000'000);
  ASSERT_TRUE(expired_at_us);
  EXPECT_EQ(*expired_at_us, 409'600u);
}

}  // namespace
