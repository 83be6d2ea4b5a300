// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// The board hooks: the user button decides the start, and the COP hooks blink the LED.
#include <gtest/gtest.h>

#include "Tests/support/chip_fixture.h"
#include "boot.h"
#include "main.h"

extern kvr_int32u millisecond_counter;

namespace {

class Hooks : public kvr::test::ChipTest {
 protected:
  // Both hooks drive GPIO pins, so the ports have to be configured first: PA5 for the LED, PC13
  // for the button.
  Hooks() { MX_GPIO_Init(); }
};

TEST_F(Hooks, StartIsAllowedOnlyWithTheButtonReleasedAndThenTheLedIsOut) {
  struct Case {
    bool pressed, led_before;
    kvr_bool allowed;
    bool led_after;
  };
  for (const Case c : {Case{false, true, KVR_TRUE, false}, Case{false, false, KVR_TRUE, false},
                       Case{true, true, KVR_FALSE, true}, Case{true, false, KVR_FALSE, false}}) {
    if (c.pressed) mcu.gpio('C').Drive(13, false);
    else mcu.gpio('C').Release(13);
    // Offset 0x18 of GPIOA sets PA5 and 0x28 clears it, so each case starts from a known level;
    // with the button held the hook has to leave that level alone.
    mcu.Write(0x48000000 + (c.led_before ? 0x18 : 0x28), 1u << 5, 4);
    EXPECT_EQ(CpuUserProgramStartHook(), c.allowed) << "pressed " << c.pressed << ", LED " << c.led_before;
    EXPECT_EQ(mcu.gpio('A').Level(5), c.led_after) << "pressed " << c.pressed << ", LED " << c.led_before;
  }
}

TEST_F(Hooks, CopServiceBlinksEvery100msFromCopInit) {
  CopInitHook();
  // The call at 0 lights the LED, 99 changes nothing, 100 puts it out, 199 keeps it out and 200
  // lights it again.
  for (kvr_int32u t : {0u, 99u, 100u, 199u, 200u}) {
    millisecond_counter = t;
    CopServiceHook();
    EXPECT_EQ(mcu.gpio('A').Level(5), (t / 100) % 2 == 0) << "at " << t << " ms";
  }
}

// The independent watchdog, started (by its key here, by the option bytes on a board that asks for
// it), is refreshed at every service point: 300 ms between them, ten times over, never lets its
// 409.6 ms run out.
TEST_F(Hooks, CopServiceRefreshesARunningWatchdog) {
  bool expired = false;
  mcu.iwdg().on_expiry = [&] { expired = true; };
  CopInitHook();
  CopServiceHook();  // a watchdog that does not run takes the refresh and stays stopped
  mcu.Write(0x40003000, 0xCCCC, 4);
  for (int i = 0; i < 10 && !expired; i++) {
    mcu.clock().AdvanceMs(300);
    CopServiceHook();
  }
  EXPECT_FALSE(expired);
  EXPECT_EQ(mcu.iwdg().reloads(), 11u);
}

}  // namespace
