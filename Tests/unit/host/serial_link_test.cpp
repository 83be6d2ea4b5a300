// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// The serial frames: one length byte and the packet; noise is skipped, so the stream falls back in step.
#include "Host/kavrion/serial_link.h"

#include "Host/kavrion/errors.h"
#include "Host/kavrion/fd_io.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <pty.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include <fmt/core.h>
#include <vector>

namespace kavrion {
namespace {

using Bytes = std::vector<std::uint8_t>;

std::vector<Bytes> Deframe(const std::vector<Bytes>& feeds) {
  SerialDeframer d;
  std::vector<Bytes> out;
  for (const auto& f : feeds) {
    d.Feed(f);
    while (auto p = d.Next()) out.push_back(*p);
  }
  return out;
}

TEST(SerialFrames, ALengthByteLeadsThePacket) {
  EXPECT_EQ(SerialFrame(Bytes{0xFF, 0x00}), (Bytes{0x02, 0xFF, 0x00}));
  EXPECT_EQ(SerialFrame(Bytes{}), (Bytes{0x00}));
}

TEST(SerialFrames, StreamsCutIntoPackets) {
  Bytes full(65, 0xAB);
  full[0] = 64;
  const struct {
    const char* name;
    std::vector<Bytes> feeds;
    std::vector<Bytes> packets;
  } cases[] = {
      {"one answer", {{0x01, 0xFF}}, {{0xFF}}},
      {"two in one read", {{0x01, 0xFF, 0x02, 0xFE, 0x31}}, {{0xFF}, {0xFE, 0x31}}},
      {"split over reads", {{0x02}, {0xFE}, {0x31}}, {{0xFE, 0x31}}},
      {"a 64-byte packet", {full}, {Bytes(64, 0xAB)}},
      {"length 0 and above 64 are noise", {{0x00, 0x41, 0xFF, 0x01, 0xFF}}, {{0xFF}}},
      {"a half frame waits", {{0x03, 0xFF, 0x00}}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(Deframe(c.feeds), c.packets) << c.name;
}

// A pseudo-terminal stands for the port: what the board side writes comes back as packets.
TEST(SerialLink, ReceivesWhatThePortCarriesAndTimesTheLine) {
  int board = -1, host = -1;
  ASSERT_EQ(::openpty(&board, &host, nullptr, nullptr, nullptr), 0);
  SerialLink link(::ttyname(host), 57600);
  EXPECT_FALSE(link.Receive(Clock::now() + std::chrono::milliseconds(20), {}));
  const Bytes stale{0x01, 0x00, 0x37}, answer{0x02, 0xFE, 0x31};
  ASSERT_EQ(::write(board, stale.data(), stale.size()), 3);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  link.Flush();  // an answer that came too late is not taken for the next one
  ASSERT_EQ(::write(board, answer.data(), answer.size()), 3);
  EXPECT_EQ(link.Receive(Clock::now() + std::chrono::seconds(2), {}), (Bytes{0xFE, 0x31}));
  // A full PROGRAM_MAX: its length byte and 64 bytes, 10 bits each.
  EXPECT_DOUBLE_EQ(link.LineSeconds(Bytes(64, 0), true), 65 * 10.0 / 57600);
  link.Send(Bytes{0xFF, 0x00});
  Bytes sent(3);
  ASSERT_EQ(::read(board, sent.data(), sent.size()), 3);
  EXPECT_EQ(sent, (Bytes{0x02, 0xFF, 0x00}));
  // A program answers on a pseudo-terminal: its answers may come as late as its machine lets them.
  EXPECT_EQ(link.AnswerMargin(), kProgramMargin);
  ::close(board);
  ::close(host);
}

// Each way a port fails to open says what to do; a port that is not there is refused before anything is sent.
TEST(SerialLink, APortThatCannotBeOpenedSaysWhatToDo) {
  struct Case {
    int error;
    std::vector<const char*> says;
  };
  const std::vector<Case> cases = {
      {ENOENT, {"serial: no port /dev/ttyACM7", "ls /dev/ttyACM* /dev/ttyUSB*", "/dev/ttyACM0"}},
      {EACCES, {"no permission to open /dev/ttyACM7", "sudo adduser $USER dialout", "log in again"}},
      {EBUSY, {"busy", "another program"}},
      {EIO, {"cannot open /dev/ttyACM7", "Input/output error"}},
  };
  for (const auto& c : cases) {
    const std::string message = OpenFailure("serial", "/dev/ttyACM7", c.error);
    EXPECT_EQ(message.find('\n'), std::string::npos) << message;
    for (const char* part : c.says) EXPECT_NE(message.find(part), std::string::npos) << part << " in: " << message;
  }

  // A port that is there says who may open it, and a group that may not is never the advice.
  int host = -1, board = -1;
  ASSERT_EQ(::openpty(&host, &board, nullptr, nullptr, nullptr), 0);
  const std::string pty = ::ttyname(board);
  const std::string file = testing::TempDir() + "kvr-port-" + std::to_string(::getpid());
  ::close(::open(file.c_str(), O_CREAT | O_WRONLY, 0600));
  ::chmod(file.c_str(), 0600);
  const std::string me = ::getpwuid(::geteuid())->pw_name, my_group = ::getgrgid(::getegid())->gr_name;
  struct Port {
    std::string path;
    std::vector<std::string> says;
  };
  struct stat st {};
  ASSERT_EQ(::stat(pty.c_str(), &st), 0);
  const std::string pty_is = fmt::format("it is owned by {}, group {}, mode {:04o}", me, ::getgrgid(st.st_gid)->gr_name,
                                         st.st_mode & 07777);  // tty 0620 or root 0600
  const std::vector<Port> ports = {
      {pty,
       {"no permission to open " + pty + ": " + pty_is,
        "a pseudo-terminal opens for its owner only: run kavrion as " + me}},
      {file,
       {"it is owned by " + me + ", group " + my_group + ", mode 0600",
        "its group may not read and write it: run kavrion as " + me, "udev rule"}},
  };
  for (const auto& p : ports) {
    const std::string message = OpenFailure("serial", p.path, EACCES);
    for (const auto& part : p.says) EXPECT_NE(message.find(part), std::string::npos) << part << " in: " << message;
    EXPECT_EQ(message.find("adduser"), std::string::npos) << message;
  }
  ::unlink(file.c_str());
  ::close(board);
  ::close(host);
  try {
    SerialLink link("/dev/kavrion-no-such-port", 57600);
    FAIL() << "opened";
  } catch (const LinkError& e) {
    EXPECT_NE(std::string(e.what()).find("ls /dev/ttyACM*"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace kavrion
