// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// CAN frames through an slcan (Lawicel) adapter on a serial port: "t" lines out, "t" lines in.
#include <fcntl.h>
#include <fmt/core.h>
#include <termios.h>

#include <cerrno>
#include <cstring>

#include "Host/kavrion/can_link.h"
#include "Host/kavrion/errors.h"
#include "Host/kavrion/fd_io.h"

namespace kavrion {

namespace {

// The bit rates of the S0 to S8 commands.
constexpr unsigned kRates[] = {10000, 20000, 50000, 100000, 125000, 250000, 500000, 800000, 1000000};
constexpr auto kReplyWait = std::chrono::seconds(1);

class SlcanPort : public CanPort {
 public:
  SlcanPort(const std::string& path, unsigned bitrate) : path_(path), bitrate_(bitrate) {
    const auto rate = std::find(std::begin(kRates), std::end(kRates), bitrate);
    if (rate == std::end(kRates))
      throw BadInput(
          fmt::format("slcan: {} bit/s is not one of the adapter's rates (10000, 20000, 50000, 100000, "
                      "125000, 250000, 500000, 800000, 1000000)",
                      bitrate));
    fd_ = Fd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (fd_.get() < 0) throw LinkError(OpenFailure("slcan", path, errno));
    termios tio{};
    if (::tcgetattr(fd_.get(), &tio) != 0)
      throw LinkError(fmt::format("slcan: {} is not a serial port: {}", path, std::strerror(errno)));
    ::cfmakeraw(&tio);
    tio.c_cflag |= CLOCAL | CREAD;
    ::cfsetispeed(&tio, B115200);
    ::cfsetospeed(&tio, B115200);
    ::tcsetattr(fd_.get(), TCSANOW, &tio);
    program_ = IsPseudoTerminal(fd_.get());
    // Empty lines end whatever an earlier user left half-typed, and C closes a channel left open
    // (refused when it is closed already). Their replies, and late ones to an earlier user's last
    // lines, may come at any pace: the adapter answers in order, so everything up to the answer
    // to V is taken in before S, and none is read as the answer to S or O.
    WriteAll(fd_.get(), std::string("\r\r\rC\rV\r"), Name());
    DrainUntilVersion();
    Command(fmt::format("S{}\r", rate - std::begin(kRates)));
    Command("O\r");
  }
  ~SlcanPort() override {
    try {
      WriteAll(fd_.get(), std::string("C\r"), Name());
    } catch (const std::exception&) {
      // The adapter is gone; nothing to close.
    }
  }

  void Send(const chip::CanFrame& f) override {
    std::string line = f.extended ? fmt::format("T{:08X}{:X}", f.id, f.dlc) : fmt::format("t{:03X}{:X}", f.id, f.dlc);
    for (unsigned i = 0; i < f.DataBytes(); ++i) line += fmt::format("{:02X}", f.data[i]);
    WriteAll(fd_.get(), line + "\r", Name());
  }

  std::optional<chip::CanFrame> Receive(Clock::time_point deadline, Watch watch) override {
    for (;;) {
      for (std::size_t end; (end = pending_.find_first_of("\r\a")) != std::string::npos;) {
        const bool refused = pending_[end] == '\a';
        const std::string line = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        if (refused) throw LinkError(fmt::format("{}: the adapter refused a frame (bus off, or not open?)", Name()));
        if (auto frame = Parse(line)) return frame;
      }
      if (!WaitReadable(fd_.get(), deadline, watch)) return std::nullopt;
      if (!ReadAvailable(fd_.get(), pending_)) throw LinkError(fmt::format("{}: the adapter was closed", Name()));
    }
  }

  void Flush() override {
    ReadAvailable(fd_.get(), pending_);
    pending_.clear();
  }
  std::string Name() const override { return fmt::format("slcan:{}@{}", path_, bitrate_); }
  unsigned bitrate() const override { return bitrate_; }
  bool program() const override { return program_; }

 private:
  // A received frame line: t iii l dd.. [tttt], T iiiiiiii l dd.. [tttt].
  static std::optional<chip::CanFrame> Parse(const std::string& line) {
    if (line.empty() || (line[0] != 't' && line[0] != 'T')) return std::nullopt;  // acks, remote frames
    const bool extended = line[0] == 'T';
    const std::size_t id_len = extended ? 8 : 3;
    if (line.size() < 2 + id_len) return std::nullopt;
    const auto id = ParseHex(std::string_view(line).substr(1, id_len));
    const auto dlc = ParseHex(std::string_view(line).substr(1 + id_len, 1));
    if (!id || !dlc || *dlc > 8 || line.size() < 2 + id_len + 2 * *dlc) return std::nullopt;
    chip::CanFrame f{.id = *id, .extended = extended, .dlc = static_cast<std::uint8_t>(*dlc)};
    for (unsigned i = 0; i < *dlc; ++i) {
      const auto byte = ParseHex(std::string_view(line).substr(2 + id_len + 2 * i, 2));
      if (!byte) return std::nullopt;
      f.data[i] = static_cast<std::uint8_t>(*byte);
    }
    return f;
  }

  // An adapter that does not know V (a BEL, or nothing) has had a second to answer the rest.
  void DrainUntilVersion() {
    std::string replies;
    const auto end = Clock::now() + kReplyWait;
    for (;;) {
      if (const auto v = replies.find('V'); v != std::string::npos && replies.find('\r', v) != std::string::npos)
        return;
      if (!WaitReadable(fd_.get(), end)) return;
      if (!ReadAvailable(fd_.get(), replies)) throw LinkError(fmt::format("{}: the adapter was closed", Name()));
    }
  }

  void Command(const std::string& text) {
    Flush();
    WriteAll(fd_.get(), text, Name());
    std::string reply;
    const auto deadline = Clock::now() + kReplyWait;
    while (reply.find_first_of("\r\a") == std::string::npos) {
      if (!WaitReadable(fd_.get(), deadline))
        throw LinkError(fmt::format("{}: no reply from the adapter to '{}'; is this an slcan adapter?", Name(),
                                    text.substr(0, text.size() - 1)));
      // A hung-up adapter is always readable and gives nothing: without this, a wait without end.
      if (!ReadAvailable(fd_.get(), reply)) throw LinkError(fmt::format("{}: the adapter was closed", Name()));
    }
    if (reply.find('\a') != std::string::npos)
      throw LinkError(fmt::format("{}: the adapter refused '{}'", Name(), text.substr(0, text.size() - 1)));
  }

  std::string path_;
  unsigned bitrate_;
  Fd fd_;
  std::string pending_;
  bool program_ = false;  // a pseudo-terminal: a program stands for the adapter
};

}  // namespace

std::unique_ptr<CanPort> OpenSlcan(const std::string& path, unsigned bitrate) {
  return std::make_unique<SlcanPort>(path, bitrate);
}

}  // namespace kavrion
