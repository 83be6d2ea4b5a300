// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
#include "Host/vboard/socketcand.h"

#include "Host/vboard/listen.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include <fmt/core.h>

namespace vboard {

namespace {

// Serves CAN frames over TCP as bracketed text elements. Poll accepts connections, gathers what
// each client sent in its pending buffer and passes complete elements to Element, which takes the
// client from no bus through broadcast to raw mode and collects the frames it sends. Send writes
// bus frames to the clients in raw mode. Client sockets do not block and SendText ignores the
// result of its call, so a slow client does not stall the caller; MSG_NOSIGNAL keeps a closed
// connection from raising SIGPIPE.
void SendText(int fd, const std::string& text) { (void)!::send(fd, text.data(), text.size(), MSG_NOSIGNAL); }

// Eight digits fill 32 bits, so the length limit rules out overflow; the whole token has to be hex
// digits.
std::optional<std::uint32_t> ParseHex(const std::string& s) {
  if (s.empty() || s.size() > 8) return std::nullopt;
  std::uint32_t v = 0;
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 16);
  if (ec != std::errc{} || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

// Tokens are split at white space, so the brackets must stand apart from the words: "<send" is
// refused.
std::optional<chip::CanFrame> ParseSend(const std::string& element) {
  std::istringstream in(element);
  std::string open, word, id_text, dlc_text;
  if (!(in >> open >> word >> id_text >> dlc_text) || open != "<" || word != "send") return std::nullopt;
  const auto id = ParseHex(id_text);
  const auto dlc = ParseHex(dlc_text);
  if (!id || !dlc || *dlc > 8) return std::nullopt;
  chip::CanFrame frame;
  frame.id = *id;
  // socketcand writes extended identifiers with eight digits.
  frame.extended = id_text.size() == 8 || *id > chip::CanFrame::kMaxStdId;
  // Eight digits can name a value above 29 bits. The digit count matters below that too: 00000123
  // is extended, 123 is standard.
  if (frame.id > chip::CanFrame::kMaxExtId) return std::nullopt;
  frame.dlc = static_cast<std::uint8_t>(*dlc);
  for (unsigned i = 0; i < *dlc; ++i) {
    // With fewer bytes than dlc says, the closing bracket is read here and fails as hex; with
    // more, the test for the bracket after the loop fails.
    const auto byte = in >> word ? ParseHex(word) : std::nullopt;
    if (!byte || *byte > 0xFF) return std::nullopt;
    frame.data[i] = static_cast<std::uint8_t>(*byte);
  }
  if (!(in >> word) || word != ">") return std::nullopt;
  return frame;
}

SocketcandServer::SocketcandServer(unsigned port) {
  const Listener l = ListenOnLoopback(port, 4, "socketcand");
  listen_fd_ = l.fd;
  // Taken from the listener, not the argument, since port 0 leaves the choice open.
  port_ = l.port;
}

SocketcandServer::~SocketcandServer() {
  for (auto& c : clients_) ::close(c.fd);
  ::close(listen_fd_);
}

// Ask again after each Poll, which can add clients and close the descriptors of others.
std::vector<int> SocketcandServer::fds() const {
  std::vector<int> out{listen_fd_};
  for (const auto& c : clients_) out.push_back(c.fd);
  return out;
}

bool SocketcandServer::Attached() const {
  for (const auto& c : clients_)
    if (c.state == Client::State::kRaw) return true;
  return false;
}

// Malformed and unknown commands are answered with an error and the connection stays up. A send
// before raw mode gets the unknown-command answer.
bool SocketcandServer::Element(Client& client, const std::string& element, std::vector<chip::CanFrame>& frames) {
  std::istringstream in(element);
  std::string open, word;
  in >> open >> word;
  using State = Client::State;
  if (client.state == State::kNoBus) {
    std::string channel;
    if (word != "open" || !(in >> channel)) {
      SendText(client.fd, "< error open a channel first >");
      return true;
    }
    client.state = State::kBroadcast;
    SendText(client.fd, "< ok >");
  } else if (word == "rawmode") {
    client.state = State::kRaw;
    SendText(client.fd, "< ok >");
  } else if (word == "echo") {
    SendText(client.fd, "< echo >");
  } else if (word == "send" && client.state == State::kRaw) {
    if (auto frame = ParseSend(element)) frames.push_back(*frame);
    else SendText(client.fd, "< error malformed send >");
  } else {
    SendText(client.fd, fmt::format("< error unknown command {} >", word));
  }
  return true;
}

std::vector<chip::CanFrame> SocketcandServer::Poll() {
  std::vector<chip::CanFrame> frames;
  for (int fd; (fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0;) {
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    clients_.push_back({fd, {}});
    SendText(fd, "< hi >");
  }
  for (auto it = clients_.begin(); it != clients_.end();) {
    bool alive = true;
    char buf[1024];
    for (;;) {
      const ssize_t n = ::recv(it->fd, buf, sizeof buf, 0);
      // A result of 0 means the client closed its end. EAGAIN means the socket is drained for now,
      // and after EINTR the rest waits for the next Poll.
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) alive = false;
      if (n <= 0) break;
      it->pending.append(buf, static_cast<std::size_t>(n));
    }
    // TCP may deliver an element in pieces: "< send 1" stays in pending until its closing bracket
    // arrives.
    for (std::size_t end; alive && (end = it->pending.find('>')) != std::string::npos;) {
      // Text before the opening bracket is dropped. In "x< echo >" start is 1 and end is 8, so
      // eight characters go to Element and nine are erased.
      const std::size_t start = it->pending.find('<');
      if (start != std::string::npos && start < end)
        alive = Element(*it, it->pending.substr(start, end - start + 1), frames);
      it->pending.erase(0, end + 1);
    }
    if (it->pending.size() > 4096) alive = false;  // no element is that long
    if (alive) {
      ++it;
    } else {
      ::close(it->fd);
      // Erasing moves the later clients down, so the loop goes on from the returned iterator.
      // Frames the dropped client sent earlier in this call are still returned.
      it = clients_.erase(it);
    }
  }
  return frames;
}

void SocketcandServer::Send(const chip::CanFrame& frame, double time_s) {
  std::string data;
  for (unsigned i = 0; i < frame.DataBytes(); ++i) data += fmt::format("{:02X}", frame.data[i]);
  const std::string id = frame.extended ? fmt::format("{:08X}", frame.id) : fmt::format("{:03X}", frame.id);
  // Identifier 123 with bytes 11 22 at 1.5 s becomes "< frame 123 1.500000 1122 >"; the digit
  // count of the identifier tells standard from extended.
  const std::string text = fmt::format("< frame {} {:.6f} {} >", id, time_s, data);
  for (const auto& c : clients_)
    if (c.state == Client::State::kRaw) SendText(c.fd, text);
}

}  // namespace vboard
