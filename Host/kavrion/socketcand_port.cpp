// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// CAN frames through a socketcand server in raw mode: "< send ... >" out, "< frame ... >" in.
#include <fcntl.h>
#include <fmt/core.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <sstream>

#include "Host/kavrion/can_link.h"
#include "Host/kavrion/errors.h"
#include "Host/kavrion/fd_io.h"

namespace kavrion {

namespace {

// Connects over TCP to the server, then runs a lock-step text handshake (greeting, channel, raw
// mode), and only after that does the port carry frames. Everything received lands in one text
// buffer, from which NextElement cuts whole "< ... >" elements for both the handshake and Receive.
// Failed steps and a closed connection surface as LinkError, while a wait that runs out in Receive
// is just an empty result.
constexpr auto kReplyWait = std::chrono::seconds(3);

class SocketcandPort : public CanPort {
 public:
  SocketcandPort(const std::string& host, unsigned port, const std::string& channel)
      : host_(host), port_(port), channel_(channel) {
    // The address family stays unset, so IPv4 and IPv6 addresses are both tried, in the resolver's
    // order, until one connects.
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (const int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found); rc != 0)
      throw LinkError(fmt::format("socketcand: cannot find {}: {}", host, ::gai_strerror(rc)));
    int error = 0;
    for (addrinfo* a = found; a && fd_.get() < 0; a = a->ai_next) {
      Fd fd(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol));
      if (fd.get() >= 0 && ::connect(fd.get(), a->ai_addr, a->ai_addrlen) == 0) fd_ = std::move(fd);
      else error = errno;
    }
    ::freeaddrinfo(found);
    if (fd_.get() < 0)
      throw LinkError(
          fmt::format("socketcand: cannot connect to {}:{}: {}; is socketcand running there (for a virtual "
                      "board, kavrion-vboard --can-socketcand PORT)?",
                      host, port, std::strerror(error)));
    // Each frame is a short write of its own; without this, Nagle's algorithm could hold one back
    // until the previous is acknowledged.
    const int one = 1;
    ::setsockopt(fd_.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::fcntl(fd_.get(), F_SETFL, ::fcntl(fd_.get(), F_GETFL) | O_NONBLOCK);  // reads take only what is there
    Expect("hi");
    WriteAll(fd_.get(), fmt::format("< open {} >", channel), Name());
    Expect("ok");
    WriteAll(fd_.get(), std::string("< rawmode >"), Name());
    Expect("ok");
  }

  void Send(const chip::CanFrame& f) override {
    // The number of ID digits carries the frame's kind, 8 for extended and 3 for standard, and
    // ParseFrame reads it back the same way. Standard ID 0x123 with bytes 0A FF goes out as "<
    // send 123 2 0A FF >".
    std::string text =
        f.extended ? fmt::format("< send {:08X} {}", f.id, f.dlc) : fmt::format("< send {:03X} {}", f.id, f.dlc);
    for (unsigned i = 0; i < f.DataBytes(); ++i) text += fmt::format(" {:02X}", f.data[i]);
    WriteAll(fd_.get(), text + " >", Name());
  }

  std::optional<chip::CanFrame> Receive(Clock::time_point deadline, Watch watch) override {
    for (;;) {
      // One read can bring several elements, so the buffer is emptied before waiting: the socket
      // does not turn readable again for text already taken from it. Elements that are neither
      // frames nor errors are skipped.
      while (auto element = NextElement()) {
        if (auto frame = ParseFrame(*element)) return frame;
        if (element->rfind("< error", 0) == 0) throw LinkError(fmt::format("{}: the server says {}", Name(), *element));
      }
      if (!WaitReadable(fd_.get(), deadline, watch)) return std::nullopt;
      if (!ReadAvailable(fd_.get(), pending_))
        throw LinkError(fmt::format("{}: the server closed the connection", Name()));
    }
  }

  void Flush() override {
    // Drop whole elements only: a half-received one is the start of the next frame.
    ReadAvailable(fd_.get(), pending_);
    // With "< frame 1 2 33 >< fra" buffered, the last '<' has no '>' after it, so "< fra" stays.
    const auto last_open = pending_.rfind('<');
    const auto last_close = pending_.rfind('>');
    if (last_open != std::string::npos && (last_close == std::string::npos || last_close < last_open))
      pending_.erase(0, last_open);
    else pending_.clear();
  }
  std::string Name() const override { return fmt::format("socketcand:{}:{}/{}", host_, port_, channel_); }
  unsigned bitrate() const override { return kCanDefaultBitrate; }
  bool program() const override { return true; }  // a server, over the network

 private:
  std::optional<std::string> NextElement() {
    const auto open = pending_.find('<');
    // Searching from the '<' passes over a stray '>' before it. From "x< ok >< fr" this returns "<
    // ok >" and leaves "< fr" for the next read to complete.
    const auto close = pending_.find('>', open == std::string::npos ? 0 : open);
    if (open == std::string::npos || close == std::string::npos) return std::nullopt;
    std::string element = pending_.substr(open, close - open + 1);
    pending_.erase(0, close + 1);
    return element;
  }

  // "< frame ID SECONDS DATA >", the data as one run of hex digits or as bytes apart.
  static std::optional<chip::CanFrame> ParseFrame(const std::string& element) {
    std::istringstream in(element);
    std::string open, word, id_text, time;
    if (!(in >> open >> word >> id_text >> time) || word != "frame") return std::nullopt;
    std::string hex;
    for (std::string part; in >> part && part != ">";) hex += part;
    const auto id = ParseHex(id_text);
    // Sixteen hex digits are the 8 data bytes of a classic CAN frame; an odd count cannot be split
    // into bytes.
    if (!id || hex.size() % 2 != 0 || hex.size() > 16) return std::nullopt;
    chip::CanFrame f{.id = *id, .extended = id_text.size() == 8, .dlc = static_cast<std::uint8_t>(hex.size() / 2)};
    for (unsigned i = 0; i < f.dlc; ++i) {
      const auto byte = ParseHex(hex.substr(2 * i, 2));
      if (!byte) return std::nullopt;
      f.data[i] = static_cast<std::uint8_t>(*byte);
    }
    return f;
  }

  void Expect(const std::string& word) {
    // The deadline is set once per expected word, so a server that trickles text cannot extend it.
    const auto deadline = Clock::now() + kReplyWait;
    for (;;) {
      if (auto element = NextElement()) {
        if (*element == "< " + word + " >") return;
        throw LinkError(fmt::format("{}: expected < {} >, the server sent {}", Name(), word, *element));
      }
      if (!WaitReadable(fd_.get(), deadline))
        throw LinkError(fmt::format("{}: no < {} > from the server; is it socketcand?", Name(), word));
      if (!ReadAvailable(fd_.get(), pending_))
        throw LinkError(fmt::format("{}: the server closed the connection", Name()));
    }
  }

  std::string host_;
  unsigned port_;
  std::string channel_;
  Fd fd_;
  std::string pending_;
};

}  // namespace

std::unique_ptr<CanPort> OpenSocketcand(const std::string& host, unsigned port, const std::string& channel) {
  return std::make_unique<SocketcandPort>(host, port, channel);
}

}  // namespace kavrion
