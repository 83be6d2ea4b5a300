// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
#include "Host/vboard/pty.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <stdexcept>

#include <fmt/core.h>

namespace vboard {

namespace {
// Reads errno, so it has to be called right after the failed call, before anything else can
// overwrite it.
std::runtime_error Error(const char* what) {
  return std::runtime_error(fmt::format("pseudo-terminal: {}: {}", what, std::strerror(errno)));
}
}  // namespace

Pty::Pty(std::string link) : link_(std::move(link)) {
  // O_NONBLOCK makes Read and Write return at once, so a silent or slow client cannot stall the
  // caller. O_NOCTTY keeps the terminal from becoming the process's controlling terminal.
  master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (master_ < 0) throw Error("open");
  // The slave cannot be opened while it is still locked, so this has to come before the open
  // below.
  if (::grantpt(master_) != 0 || ::unlockpt(master_) != 0) throw Error("unlock");
  // ptsname may return a static buffer that a later call overwrites, hence the copy into name_.
  const char* name = ::ptsname(master_);
  if (name == nullptr) throw Error("name");
  name_ = name;
  slave_ = ::open(name_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave_ < 0) throw Error("open slave");
  termios tio{};
  if (::tcgetattr(slave_, &tio) != 0) throw Error("get settings");
  ::cfmakeraw(&tio);  // bytes pass untouched: no echo, no line editing, no CR/LF translation
  // The bootloader's rate until a client sets its own, as an adapter keeps the last one set.
  ::cfsetospeed(&tio, B57600);
  ::cfsetispeed(&tio, B57600);
  if (::tcsetattr(slave_, TCSANOW, &tio) != 0) throw Error("set settings");
  if (!link_.empty()) {
    struct stat st {};
    // lstat looks at the link itself, so a link left pointing to a vanished terminal is found and
    // replaced as well. Anything other than a symbolic link is left alone, and symlink then fails
    // because the path exists.
    if (::lstat(link_.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) ::unlink(link_.c_str());
    if (::symlink(name_.c_str(), link_.c_str()) != 0) {
      const std::string what = fmt::format("link {}", link_);
      link_.clear();
      throw Error(what.c_str());
    }
  }
}

Pty::~Pty() {
  if (!link_.empty()) ::unlink(link_.c_str());
  if (slave_ >= 0) ::close(slave_);
  if (master_ >= 0) ::close(master_);
}

std::size_t Pty::Write(const std::uint8_t* data, std::size_t len) {
  const ssize_t n = ::write(master_, data, len);
  // An error, such as a full buffer (EAGAIN), is reported as 0 bytes taken, and a short write as
  // its count; nothing is retried.
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

chip::LineFormat Pty::Format() const {
  termios tio{};
  // Baud 0 tells the caller that no format is known; SerialBridge::Feed then keeps the line format
  // it had.
  if (::tcgetattr(slave_, &tio) != 0) return {0};
  static constexpr std::pair<speed_t, unsigned> kRates[] = {
      {B1200, 1200},       {B2400, 2400},       {B4800, 4800},       {B9600, 9600},       {B19200, 19200},
      {B38400, 38400},     {B57600, 57600},     {B115200, 115200},   {B230400, 230400},   {B460800, 460800},
      {B500000, 500000},   {B576000, 576000},   {B921600, 921600},   {B1000000, 1000000}, {B1152000, 1152000},
      {B1500000, 1500000}, {B2000000, 2000000}, {B2500000, 2500000}, {B3000000, 3000000}};
  chip::LineFormat format{0};
  const speed_t speed = ::cfgetospeed(&tio);
  // speed_t values are codes that need not equal the rate, so they are matched against a table. A
  // code not listed leaves baud at 0.
  for (const auto& [code, baud] : kRates)
    if (code == speed) format.baud = baud;
  switch (tio.c_cflag & CSIZE) {
    case CS5: format.data_bits = 5; break;
    case CS6: format.data_bits = 6; break;
    case CS7: format.data_bits = 7; break;
    default: format.data_bits = 8; break;
  }
  // Linux's pty forces CS8 and clears PARENB whatever the client sets; PARODD and CSTOPB stay as
  // set. Odd parity therefore shows by PARODD alone; even parity and fewer data bits do not show.
  if (tio.c_cflag & PARODD) format.parity = chip::Parity::kOdd;
  else if (tio.c_cflag & PARENB) format.parity = chip::Parity::kEven;
  // Counted in half bits: 2 is one stop bit, 4 is two.
  format.stop_half_bits = (tio.c_cflag & CSTOPB) ? 4 : 2;
  return format;
}

void Pty::WriteWithError(std::uint8_t value) {
  termios tio{};
  // Without INPCK the client has not asked for input checking, so the damaged byte goes through
  // unchanged. The same happens when the settings cannot be read.
  if (::tcgetattr(slave_, &tio) != 0 || !(tio.c_iflag & INPCK)) {
    Write(&value, 1);
    return;
  }
  if (tio.c_iflag & IGNPAR) return;
  // For 0x41 a client with PARMRK reads FF 00 41; without it, only the middle 00 is sent. IGNPAR
  // has been dealt with above and so takes precedence over PARMRK.
  const std::uint8_t marked[] = {0xFF, 0x00, value};
  if (tio.c_iflag & PARMRK) Write(marked, sizeof marked);
  else Write(&marked[1], 1);
}

std::size_t Pty::Read(std::uint8_t* data, std::size_t len) {
  const ssize_t n = ::read(master_, data, len);
  // Errors count as nothing read, including EAGAIN when no byte waits, so callers can loop until
  // 0.
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

}  // namespace vboard
