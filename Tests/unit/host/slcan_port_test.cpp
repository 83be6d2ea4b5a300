// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// The slcan adapter on a pseudo-terminal: opening it takes in every reply of the lines that clear an
// earlier user's state before asking for the bit rate, however late those replies come.
#include <gtest/gtest.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <string>
#include <tuple>
#include <thread>

#include "Host/kavrion/can_link.h"
#include "Host/kavrion/errors.h"

namespace kavrion {
namespace {

// An adapter that answers each line 15 ms after it, one line after the other, and the first one
// first_ms after it: BEL (refused) for the empty lines and for closing a closed channel, its version
// for V, CR for the rest. It stops once the channel is open and a frame has come, and hands over
// what it was sent. With a late reply, it first gives the answer to an earlier user's closing C,
// then stays busy for first_ms.
std::string SlowAdapter(int fd, int first_ms, bool late_reply) {
  std::string seen, line;
  bool open = false;
  if (late_reply) ::write(fd, "\r", 1);
  ::usleep(static_cast<useconds_t>(first_ms) * 1000);
  for (char c; ::read(fd, &c, 1) == 1;) {
    seen += c;
    if (c != '\r') {
      line += c;
      continue;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(15));
    const bool refused = line.empty() || (line == "C" && !open);
    if (line == "O") open = true;
    const std::string reply = line == "V" ? "V1013\r" : refused ? "\a" : "\r";
    if (::write(fd, reply.data(), reply.size()) != static_cast<ssize_t>(reply.size())) break;
    if (open && line[0] == 't') break;
    line.clear();
  }
  return seen;
}

// Slow line by line, and busy before its first reply for longer than the host waits for quiet.
// The parameter: how long it is busy before its first reply, and whether an earlier user's reply
// comes before that.
class SlcanPortSlowAdapter : public ::testing::TestWithParam<std::tuple<int, bool>> {};
INSTANTIATE_TEST_SUITE_P(FirstReplyAfter, SlcanPortSlowAdapter,
                         ::testing::Combine(::testing::Values(0, 200), ::testing::Bool()));

TEST_P(SlcanPortSlowAdapter, LateRepliesToTheClearingLinesAreNotTakenForTheAnswerToTheBitRate) {
  int adapter = -1, host = -1;
  // Raw from the start, as a real adapter's line is: a cooked one would echo the late reply written
  // before kavrion has set the port up.
  termios raw{};
  ::cfmakeraw(&raw);
  ASSERT_EQ(::openpty(&adapter, &host, nullptr, &raw, nullptr), 0);
  std::string seen;
  std::thread board([&] { seen = SlowAdapter(adapter, std::get<0>(GetParam()), std::get<1>(GetParam())); });
  std::unique_ptr<CanPort> port;
  EXPECT_NO_THROW(port = OpenSlcan(::ttyname(host), 500000));
  if (port) {
    port->Send(chip::CanFrame{.id = 0x667, .dlc = 2, .data = {0xFF, 0x00}});
  } else {
    ::close(host);  // ends the adapter's reading
    host = -1;
  }
  board.join();
  EXPECT_EQ(seen, "\r\r\rC\rV\rS6\rO\rt6672FF00\r");
  port.reset();
  ::close(adapter);
  if (host >= 0) ::close(host);
}

// An adapter that goes away while it is being opened (unplugged; the virtual board powered off):
// the opening ends with the link's error instead of waiting on a line that has hung up.
TEST(SlcanPort, AdapterThatGoesAwayWhileOpened_IsALinkError) {
  int adapter = -1, host = -1;
  ASSERT_EQ(::openpty(&adapter, &host, nullptr, nullptr, nullptr), 0);
  std::thread board([&] {
    std::string seen;
    for (char c; seen.find("S6\r") == std::string::npos && ::read(adapter, &c, 1) == 1;) {
      seen += c;
      if (seen.ends_with("C\r")) ::write(adapter, "\a", 1);
    }
    ::close(adapter);
  });
  EXPECT_THROW(OpenSlcan(::ttyname(host), 500000), LinkError);
  board.join();
  ::close(host);
}

}  // namespace
}  // namespace kavrion
