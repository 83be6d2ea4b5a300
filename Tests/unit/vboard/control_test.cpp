// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// Command lines of the control channel.
#include "Host/vboard/control.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vboard {
namespace {

// ParseCommand gives a variant: a Command when the line is understood, else the text of the
// refusal.
TEST(Control, ParseCommand_KnownLinesWithStrayBlanks) {
  struct Case {
    const char* line;
    Command want;
  };
  // In each Command the second field is the torn flag and the third the count. A count left out
  // means 1: "can drop" and "can drop 1" ask for the same.
  const Case cases[] = {
      {"reset", {CommandKind::kReset}},
      {"  power-cycle\r", {CommandKind::kPowerCycle}},
      {"power-cut", {CommandKind::kPowerCut, false}},
      {"power-cut  torn", {CommandKind::kPowerCut, true}},
      {"button\tpress", {CommandKind::kButtonPress}},
      {"button release ", {CommandKind::kButtonRelease}},
      {"help", {CommandKind::kHelp}},
      {"can drop", {CommandKind::kCanDrop, false, 1}},
      {"can drop 12", {CommandKind::kCanDrop, false, 12}},
      {"can corrupt", {CommandKind::kCanCorrupt, false, 1}},
      {"can corrupt 40", {CommandKind::kCanCorrupt, false, 40}},
      {"can  bus-off", {CommandKind::kCanBusOff}},
      {"can transceiver off", {CommandKind::kCanTransceiverOff}},
      {"can transceiver on", {CommandKind::kCanTransceiverOn}},
      {"serial drop 3", {CommandKind::kSerialDrop, false, 3}},
      {"serial break", {CommandKind::kSerialBreak}},
      {"quit", {CommandKind::kQuit}},
      {"", {CommandKind::kNothing}},  // answered, and does nothing
      {" \r", {CommandKind::kNothing}},
  };
  for (const auto& c : cases) {
    const auto got = ParseCommand(c.line);
    // Fatal, since std::get on the wrong alternative would throw before the offending line is
    // printed.
    ASSERT_TRUE(std::holds_alternative<Command>(got)) << c.line;
    EXPECT_EQ(std::get<Command>(got), c.want) << c.line;
  }
}

TEST(Control, ParseCommand_UnknownOrIncompleteLinesAreRefusedByName) {
  // A word too many is refused like a word too few, so "quit now" does not quit. Counts start at 1
  // and must be digits to the end; 99999999999 is more than 32 bits hold.
  for (const char* line :
       {"button", "reboot", "power-cut gently", "quit now", "reset reset", "can drop 0", "can drop 3x", "can drop -1",
        "can drop 99999999999", "can corrupt 0", "can bus-off 2", "can transceiver", "can transceiver standby"}) {
    const auto got = ParseCommand(line);
    ASSERT_TRUE(std::holds_alternative<std::string>(got)) << line;
    // The refusal must quote the whole line, not just the word it failed on.
    EXPECT_NE(std::get<std::string>(got).find(line), std::string::npos) << std::get<std::string>(got);
  }
}

// A board's control socket in a directory of its own, and clients of it.
class ControlSocket : public ::testing::Test {
 protected:
  void SetUp() override {
    // An array, not a pointer to a literal: mkdtemp writes the name it chose over the X's.
    char dir[] = "/tmp/control_test.XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    dir_ = dir;
    // Built only here because the socket's path is not known until the directory exists.
    control_.emplace(false, path());
  }
  void TearDown() override {
    // The Control goes first, as rmdir removes only an empty directory.
    control_.reset();
    ::rmdir(dir_.c_str());
  }
  std::string path() const { return dir_ + "/control"; }
  // Connecting needs no Poll beforehand: the kernel queues the client on the listening socket
  // until the board accepts it.
  int Connect() const {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string p = path();
    // The + 1 takes the terminating NUL along.
    std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);  // a short path of our own
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    return fd;
  }
  static void Send(int fd, const std::string& text) {
    ASSERT_EQ(::send(fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
  }
  static std::string Replies(int fd) {
    std::string out;
    char buf[4096];
    // Test and board share one thread, so a blocking read would hang here. MSG_DONTWAIT ends the
    // loop with -1 once nothing is left.
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    return out;
  }

  std::string dir_;
  std::optional<Control> control_;
};

TEST_F(ControlSocket, LinesUpToTheBoundAreTaken_LongerOnesRefusedOnceAndTheNextLineTaken) {
  const std::string refused = "error: the control line is longer than 4096 bytes; the rest of it is dropped\n";
  struct Case {
    std::size_t blanks;  // before "reset"
    std::string want;
  };
  // The bound counts the line without its newline: 4091 blanks and the 5 letters of "reset" make
  // 4096 and pass, one blank more makes 4097 and is refused.
  for (const Case& c : {Case{kMaxControlLine - 5, "ok\nok\n"}, Case{kMaxControlLine - 4, refused + "ok\n"},
                        Case{200'000, refused + "ok\n"}}) {
    const int fd = Connect();
    std::vector<Command> got;
    // In pieces, as a stream comes: the board reads on between them.
    const std::string line = std::string(c.blanks, ' ') + "reset\n";
    // 200,006 bytes sent in one go could block, as nobody reads until this thread polls.
    for (std::size_t at = 0; at < line.size(); at += 8192) {
      Send(fd, line.substr(at, 8192));
      for (const Command& cmd : control_->Poll()) got.push_back(cmd);
    }
    // Must come through in each case, which shows that dropping stops at the newline of the long
    // line.
    Send(fd, "button press\n");
    for (int i = 0; i < 4; ++i)
      for (const Command& cmd : control_->Poll()) got.push_back(cmd);
    EXPECT_EQ(Replies(fd), c.want) << c.blanks;
    std::vector<Command> want = {Command{CommandKind::kButtonPress}};
    // At the front, because the reset was sent before the button press.
    if (c.blanks + 5 <= kMaxControlLine) want.insert(want.begin(), Command{CommandKind::kReset});
    EXPECT_EQ(got, want) << c.blanks;
    ::close(fd);
  }
}

TEST_F(ControlSocket, AClientGoneBeforeItsAnswerLeavesTheBoardRunning) {
  for (int i = 0; i < 3; ++i) {
    const int fd = Connect();
    // Both lines stay readable after the close. Poll answers "help" itself, so only the reset is
    // handed to the caller below.
    Send(fd, "help\nreset\n");
    ::close(fd);
    const auto got = control_->Poll();  // answers a closed socket: no SIGPIPE
    EXPECT_EQ(got, std::vector<Command>{Command{CommandKind::kReset}});
  }
}

}  // namespace
}  // namespace vboard
