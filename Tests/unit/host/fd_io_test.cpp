// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// Waiting for input with a watch: input is taken whether it comes before, in or after the watch, and
// the deadline and a stop request end the wait even in the middle of one. On a pseudo-terminal, the
// kind of port whose poll the watch must not call.
#include "Host/kavrion/fd_io.h"

#include <gtest/gtest.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <optional>
#include <thread>

#include "Host/kavrion/errors.h"

namespace kavrion {
namespace {

using namespace std::chrono_literals;

struct Event {
  std::optional<Clock::duration> input_at, stop_at;
};

TEST(WaitReadable, TakesInputAroundTheWatchAndEndsAtTheDeadlineOrAStop) {
  enum class Outcome { kReadable, kTimedOut, kInterrupted };
  struct Case {
    const char* name;
    Clock::duration watch_from, watch_until, deadline;
    Event event;
    Outcome outcome;
    Clock::duration within;  // the wait returns before this
  };
  const Case cases[] = {
      {"input before the watch wakes the sleep", 300ms, 600ms, 2s, {10ms, {}}, Outcome::kReadable, 250ms},
      {"input in the watch is seen in it", 0ms, 1500ms, 3s, {20ms, {}}, Outcome::kReadable, 1s},
      {"input after the watch wakes the sleep", 0ms, 20ms, 3s, {100ms, {}}, Outcome::kReadable, 1s},
      {"no input and no watch: the deadline", 0ms, 0ms, 30ms, {}, Outcome::kTimedOut, 1s},
      {"a watch past the deadline ends at it", 0ms, 10s, 50ms, {}, Outcome::kTimedOut, 1s},
      {"a stop request ends a watch", 0ms, 10s, 10s, {{}, 20ms}, Outcome::kInterrupted, 1s},
  };
  for (const auto& c : cases) {
    int board = -1, host = -1;
    termios raw{};
    ::cfmakeraw(&raw);  // as the links set their ports: a byte is input at once, not a line
    ASSERT_EQ(::openpty(&board, &host, nullptr, &raw, nullptr), 0);
    const auto start = Clock::now();
    std::thread far_end([&] {
      if (c.event.input_at) {
        std::this_thread::sleep_until(start + *c.event.input_at);
        ASSERT_EQ(::write(board, "x", 1), 1);
      }
      if (c.event.stop_at) {
        std::this_thread::sleep_until(start + *c.event.stop_at);
        interrupt_requested = true;
      }
    });
    Outcome outcome = Outcome::kInterrupted;
    try {
      const bool readable = WaitReadable(host, start + c.deadline, Watch{start + c.watch_from, start + c.watch_until});
      outcome = readable ? Outcome::kReadable : Outcome::kTimedOut;
    } catch (const Interrupted&) {
    }
    const auto took = Clock::now() - start;
    far_end.join();
    interrupt_requested = false;
    EXPECT_EQ(outcome, c.outcome) << c.name;
    EXPECT_LT(took, c.within) << c.name;
    if (c.outcome == Outcome::kTimedOut) {
      EXPECT_GE(took, c.deadline) << c.name;
    }
    ::close(board);
    ::close(host);
  }
}

}  // namespace
}  // namespace kavrion
