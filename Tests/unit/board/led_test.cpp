// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// The status LED's blinker. Time is set directly with SysTick stopped, so each TimerGet inside the
// blinker returns exactly the count the step gives.
#include <gtest/gtest.h>

#include "Tests/support/chip_fixture.h"
#include "boot.h"
#include "led.h"
#include "main.h"

extern kvr_int32u millisecond_counter;

namespace {

class Led : public kvr::test::ChipTest {
 protected:
  Led() {
    MX_GPIO_Init();
    LedBlinkInit(100);
  }
  enum Action { kTask, kExit };
  struct Step {
    kvr_int32u at_ms;
    Action action;
    bool lit_after;
  };
  void Run(std::initializer_list<Step> steps) {
    for (const Step& s : steps) {
      millisecond_counter = s.at_ms;
      if (s.action == kTask) LedBlinkTask();
      else LedBlinkExit();
      EXPECT_EQ(mcu.gpio('A').Level(5), s.lit_after) << (s.action == kTask ? "task" : "exit") << " at " << s.at_ms;
    }
  }
};

TEST_F(Led, InitTouchesNothingAndTheFirstTaskLightsTheLed) {
  EXPECT_FALSE(mcu.gpio('A').Level(5));
  Run({{0, kTask, true},
       {1, kTask, true},
       {50, kTask, true},
       {99, kTask, true},
       {100, kTask, false},
       {199, kTask, false},
       {200, kTask, true}});
}

TEST_F(Led, ALateCallDelaysEveryLaterToggle) {
  Run({{0, kTask, true},
       {150, kTask, false},
       {249, kTask, false},
       {250, kTask, true},
       {349, kTask, true},
       {350, kTask, false}});
}

// Every 49.7 days the count wraps; a toggle due past the wrap still waits its interval.
TEST_F(Led, TheIntervalHoldsAcrossTheCountersWrap) {
  Run({{0, kTask, true},
       {0xFFFFFFC0u, kTask, false},
       {0xFFFFFFC1u, kTask, false},
       {0xFFFFFFFFu, kTask, false},
       {0x00000000u, kTask, false},
       {0x00000023u, kTask, false},
       {0x00000024u, kTask, true},
       {0x00000087u, kTask, true},
       {0x00000088u, kTask, false}});
}

TEST_F(Led, ExitPutsTheLedOutButTheNextDueToggleStillCountsItLit) {
  Run({{0, kTask, true}, {50, kExit, false}, {100, kTask, false}, {199, kTask, false}, {200, kTask, true}});
}

}  // namespace
