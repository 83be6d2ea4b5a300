// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// The socketcand server as python-can's client drives it, over a real TCP connection.
#include "Host/vboard/socketcand.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

namespace vboard {
namespace {

class Client {
 public:
  // The connection completes in the server's backlog, before any Poll has accepted it. EXPECT is
  // used because a fatal assertion cannot return from a constructor.
  explicit Client(unsigned port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }
  ~Client() { ::close(fd_); }
  void Send(const std::string& s) { ASSERT_EQ(::send(fd_, s.data(), s.size(), 0), static_cast<ssize_t>(s.size())); }
  // What arrives while the server is polled, as one read would see it.
  std::string Receive(SocketcandServer& server, std::vector<chip::CanFrame>* frames = nullptr) {
    // Server and client share this thread, so each round polls the one and waits up to 5 ms for
    // the other. Without an answer it gives up after about a second.
    for (int i = 0; i < 200; ++i) {
      auto got = server.Poll();
      if (frames) frames->insert(frames->end(), got.begin(), got.end());
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 5) == 1) {
        char buf[256];
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        // A closed connection gives an empty string too, the same as no answer.
        return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
      }
    }
    return {};
  }

 private:
  int fd_;
};

TEST(Socketcand, RawModeSession_GreetsConfirmsAndCarriesFramesBothWays) {
  // Port 0 lets the system pick a free one, which port() then tells.
  SocketcandServer server(0);
  Client client(server.port());
  EXPECT_EQ(client.Receive(server), "< hi >");  // python-can compares each answer whole
  // Being connected is not enough: the server counts as attached only once raw mode is confirmed.
  EXPECT_FALSE(server.Attached());
  client.Send("< open can0 >");
  EXPECT_EQ(client.Receive(server), "< ok >");
  client.Send("< rawmode >");
  EXPECT_EQ(client.Receive(server), "< ok >");
  EXPECT_TRUE(server.Attached());

  std::vector<chip::CanFrame> frames;
  client.Send("< send 667 2 ff 0 >");
  // A sent frame gets no answer of its own. The echo behind it gives Receive something to wait
  // for, and by then the frame has been taken.
  client.Send("< echo >");
  EXPECT_EQ(client.Receive(server, &frames), "< echo >");
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0], chip::CanFrame::Data(0x667, {0xFF, 0x00}));

  // The time goes out in seconds with six decimals, the data as hex without blanks.
  server.Send(chip::CanFrame::Data(0x7E1, {0xFF, 0x10}), 1.5);
  EXPECT_EQ(client.Receive(server), "< frame 7E1 1.500000 FF10 >");
}

TEST(Socketcand, ParseSend_TakesWellFormedFramesOnly) {
  // 12345678 does not fit in 11 bits, so the frame is an extended one.
  EXPECT_EQ(ParseSend("< send 12345678 1 aa >"), chip::CanFrame::Data(0x12345678, {0xAA}, true));
  EXPECT_EQ(ParseSend("< send 7E1 0 >"), chip::CanFrame::Data(0x7E1, {}));
  EXPECT_FALSE(ParseSend("< send 667 3 ff 0 >"));  // a byte short
  EXPECT_FALSE(ParseSend("< send 667 9 >"));       // no classic frame is that long
  EXPECT_FALSE(ParseSend("< send 667 1 100 >"));   // not a byte
  EXPECT_FALSE(ParseSend("< send zz 1 0 >"));
}

}  // namespace
}  // namespace vboard
