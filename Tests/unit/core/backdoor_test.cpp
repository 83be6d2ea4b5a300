// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// The backdoor entry window: when it closes, how a connection holds it open, and that the bootloader
// tries to start the user program once only. Time is set directly with SysTick stopped, so every
// TimerGet returns exactly the count the test gives.
#include <gtest/gtest.h>

#include <optional>

#include "Tests/support/chip_fixture.h"
#include "Tests/support/user_program.h"
#include "Tests/support/fake_hooks.h"
#include "boot.h"

extern kvr_int32u millisecond_counter;
extern tXcpInfo xcpInfo;

namespace {

using kvr::test::Hooks;

class BackDoor : public kvr::test::BoardTest {
 protected:
  BackDoor() {
    kvr::test::FlashValidUserProgram(mcu);
    Hooks().start_allowed = KVR_FALSE;  // every start attempt shows as one hook call, and declines
  }
  void OpenAt(kvr_int32u ms) {
    millisecond_counter = ms;
    BackDoorInit();
  }
  void CheckAt(kvr_int32u ms) {
    millisecond_counter = ms;
    BackDoorCheck();
  }
};

// Also for a window that opens less than 500 ms before the millisecond count wraps.
TEST_F(BackDoor, OpenedAt2_NothingAt501_StartAttemptAt502) {
  struct Case {
    kvr_int32u open_at, nothing_at, attempt_at;
  };
  for (const Case c : {Case{2, 501, 502}, Case{0xFFFFFF00u, 0xF3, 0xF4}}) {
    Hooks().start_hook_calls = 0;
    OpenAt(c.open_at);
    EXPECT_EQ(Hooks().start_hook_calls, 0u) << c.open_at << ": the check inside BackDoorInit finds the window open";
    CheckAt(c.nothing_at);
    EXPECT_EQ(Hooks().start_hook_calls, 0u) << c.open_at;
    CheckAt(c.attempt_at);
    EXPECT_EQ(Hooks().start_hook_calls, 1u) << c.open_at;
  }
}

// One check per millisecond while a host connects and disconnects; the first start attempt comes at
// the first check with no host connected and the count at or past 502.
TEST_F(BackDoor, AConnectionSuspendsTheWindowButNeverMovesItsLimit) {
  struct Case {
    kvr_int32u connect_at, disconnect_at, first_attempt_at;
  };
  for (const Case c : {Case{100, 300, 502}, Case{100, 2000, 2000}, Case{400, 502, 502}, Case{502, 503, 503}}) {
    Hooks().start_hook_calls = 0;
    xcpInfo.connected = 0;
    OpenAt(2);
    std::optional<kvr_int32u> first;
    for (kvr_int32u t = 3; t <= 2500 && !first; t++) {
      if (t == c.connect_at) xcpInfo.connected = 1;
      if (t == c.disconnect_at) xcpInfo.connected = 0;
      CheckAt(t);
      if (Hooks().start_hook_calls > 0) first = t;
    }
    ASSERT_TRUE(first.has_value()) << "connected " << c.connect_at << " to " << c.disconnect_at;
    EXPECT_EQ(*first, c.first_attempt_at) << "connected " << c.connect_at << " to " << c.disconnect_at;
  }
}

// Whatever made the start decline, the window stays closed: later checks, connections and
// disconnections, even a program that has become valid, bring no second attempt.
TEST_F(BackDoor, AfterADeclinedStartNoCheckTriesAgain) {
  struct Case {
    const char* why;
    bool program_valid;
  };
  for (const Case c : {Case{"no valid program", false}, Case{"the board hook refuses", true}}) {
    if (!c.program_valid) kvr::test::PutFlashWord(mcu, kvr::test::kUserProgramBase + 0xC0, 0xFFFFFFFF);
    Hooks().start_hook_calls = 0;
    OpenAt(2);
    CheckAt(600);
    const unsigned after_first = Hooks().start_hook_calls;
    EXPECT_EQ(after_first, c.program_valid ? 1u : 0u) << c.why;
    kvr::test::FlashValidUserProgram(mcu);
    Hooks().start_allowed = KVR_TRUE;
    for (kvr_int32u t = 601; t < 3000; t++) {
      xcpInfo.connected = (t / 100) % 2;
      CheckAt(t);
    }
    xcpInfo.connected = 0;
    CheckAt(0xFFFFFFFFu);
    EXPECT_EQ(Hooks().start_hook_calls, after_first) << c.why;
    EXPECT_TRUE(program_entries.empty()) << c.why;
    Hooks().start_allowed = KVR_FALSE;
  }
}

}  // namespace
