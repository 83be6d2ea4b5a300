// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
#include "Host/kavrion/serial_link.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <linux/serial.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "Host/kavrion/errors.h"

namespace kavrion {

namespace {

// A character is a start bit, 8 data bits and a stop bit.
constexpr double kBitsPerCharacter = 10.0;

// termios takes the rate as a B constant, not as a number, so only the rates listed here can be
// set.
speed_t Speed(unsigned baud) {
  switch (baud) {
    case 1200: return B1200;
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    case 230400: return B230400;
    case 460800: return B460800;
    case 500000: return B500000;
    case 576000: return B576000;
    case 921600: return B921600;
    case 1000000: return B1000000;
    default:
      throw BadInput(fmt::format(
          "serial: {} baud is not a rate the port can be set to; the bootloader's is 57600 (115200, 460800 or "
          "921600 for the images built for those)",
          baud));
  }
}

// USB serial adapters hold received bytes for a latency time before they pass them on: FTDI's
// default of 16 ms per answer would more than halve the throughput of this ping-pong protocol.
std::string LowerLatency(int fd, const std::string& path) {
  serial_struct ss{};
  if (::ioctl(fd, TIOCGSERIAL, &ss) == 0 && !(ss.flags & ASYNC_LOW_LATENCY)) {
    ss.flags |= ASYNC_LOW_LATENCY;
    ::ioctl(fd, TIOCSSERIAL, &ss);  // drivers without the flag refuse it; nothing else to do then
  }
  std::error_code ec;
  // sysfs lists the adapter under its tty name, so a symbolic link given as the path has to be
  // resolved to the real device first.
  const auto tty = std::filesystem::canonical(path, ec).filename().string();
  if (ec) return {};
  const std::filesystem::path timer = "/sys/bus/usb-serial/devices/" + tty + "/latency_timer";
  std::ifstream in(timer);
  int ms = 0;
  // A port without this file is no usb-serial adapter with a timer, and a timer of 1 ms or less
  // needs no change: no warning in either case.
  if (!(in >> ms) || ms <= 1) return {};
  std::ofstream out(timer);
  // The flush makes the write happen now, so that a refusal shows in the stream's state and leads
  // to the warning.
  if (out << 1 << std::flush) return {};
  return fmt::format(
      "{}: the adapter's latency timer is {} ms and could not be lowered (as root: echo 1 > {}); "
      "expect a much slower transfer",
      path, ms, timer.string());
}

}  // namespace

// The bytes FF 00 become 02 FF 00. The caller keeps the packet within 1 to 64 bytes; the length
// has only one byte to fit in.
std::vector<std::uint8_t> SerialFrame(std::span<const std::uint8_t> packet) {
  std::vector<std::uint8_t> frame{static_cast<std::uint8_t>(packet.size())};
  frame.insert(frame.end(), packet.begin(), packet.end());
  return frame;
}

void SerialDeframer::Feed(std::span<const std::uint8_t> bytes) {
  pending_.insert(pending_.end(), bytes.begin(), bytes.end());
}

// Takes one packet per call from the front of the buffer. From 00 7F 02 FF 00 it drops 00 and 7F
// (127, above 64), reads 02 as the length and returns FF 00.
std::optional<std::vector<std::uint8_t>> SerialDeframer::Next() {
  std::size_t skip = 0;
  while (skip < pending_.size() && (pending_[skip] == 0 || pending_[skip] > kSerialMaxPacket)) ++skip;
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(skip));
  // An incomplete frame stays buffered with its length byte, so a later Feed can complete it: a
  // length of 3 needs 4 bytes in the buffer.
  if (pending_.empty() || pending_.size() < 1u + pending_[0]) return std::nullopt;
  std::vector<std::uint8_t> packet(pending_.begin() + 1, pending_.begin() + 1 + pending_[0]);
  pending_.erase(pending_.begin(), pending_.begin() + 1 + pending_[0]);
  return packet;
}

SerialLink::SerialLink(const std::string& path, unsigned baud) : path_(path), baud_(baud) {
  // Looked up before the port is opened, so a bad rate is refused without touching the device.
  const speed_t speed = Speed(baud);
  fd_ = Fd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (fd_.get() < 0) throw LinkError(OpenFailure("serial", path, errno));
  // The lock is advisory: it keeps out only programs that also use flock. A failure for another
  // reason than a held lock does not stop the opening.
  if (::flock(fd_.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK)
    throw LinkError(
        fmt::format("serial: {} is in use by another program (another kavrion, a serial terminal); close it", path));
  termios tio{};
  if (::tcgetattr(fd_.get(), &tio) != 0)
    throw LinkError(fmt::format("serial: {} is not a serial port: {}", path, std::strerror(errno)));
  ::cfmakeraw(&tio);
  tio.c_cflag |= CLOCAL | CREAD;
  tio.c_cflag &= ~(CSTOPB | PARENB | CRTSCTS);
  // Packets are binary: with software flow control on, the data bytes 0x11 and 0x13 would be taken
  // as XON and XOFF.
  tio.c_iflag &= ~(IXON | IXOFF);
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 0;
  ::cfsetispeed(&tio, speed);
  ::cfsetospeed(&tio, speed);
  if (::tcsetattr(fd_.get(), TCSANOW, &tio) != 0)
    throw LinkError(fmt::format("serial: cannot set {} to {} baud 8N1: {}", path, baud, std::strerror(errno)));
  warning_ = LowerLatency(fd_.get(), path);
  program_ = IsPseudoTerminal(fd_.get());
  // Drops what came in before the rate and raw mode were set, which could otherwise be read as a
  // length byte.
  Flush();
}

void SerialLink::Send(std::span<const std::uint8_t> packet) { WriteAll(fd_.get(), SerialFrame(packet), Name()); }

void SerialLink::ReadMore() {
  std::string bytes;
  if (!ReadAvailable(fd_.get(), bytes)) throw LinkError(fmt::format("{}: the port was closed", Name()));
  deframer_.Feed(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::optional<std::vector<std::uint8_t>> SerialLink::Receive(Clock::time_point deadline, Watch watch) {
  for (;;) {
    // Buffered packets come first: one read may bring several, and each is then returned without
    // waiting, even past the deadline. On a time-out a partial frame stays in the deframer for the
    // next call.
    if (auto packet = deframer_.Next()) return packet;
    if (!WaitReadable(fd_.get(), deadline, watch)) return std::nullopt;
    ReadMore();
  }
}

void SerialLink::Flush() {
  ::tcflush(fd_.get(), TCIFLUSH);
  // Bytes go from the kernel's queue first and from the deframer last, so that the next byte to
  // arrive is taken as the start of a frame.
  std::string discard;
  ReadAvailable(fd_.get(), discard);
  deframer_.Clear();
}

double SerialLink::LineSeconds(std::span<const std::uint8_t> packet, bool) const {
  // The 1 is the length byte. An 8-byte packet at 57600 baud takes 9 characters, 90 bits, about
  // 1.56 ms, the same in both directions.
  return kBitsPerCharacter * static_cast<double>(1 + packet.size()) / baud_;
}

std::string SerialLink::Name() const { return fmt::format("serial:{}@{}", path_, baud_); }

std::optional<std::string> SerialLink::ReadText(Clock::time_point deadline) {
  // Reads past the deframer, so bytes already buffered there are not part of the text. A time-out
  // gives an empty string, not nullopt.
  std::string text;
  if (WaitReadable(fd_.get(), deadline) && !ReadAvailable(fd_.get(), text))
    throw LinkError(fmt::format("{}: the port was closed", Name()));
  return text;
}

}  // namespace kavrion
