// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// A pseudo-terminal that stands for a cable: the board holds the master side, host software opens
// the slave (/dev/pts/N, or a symbolic link to it) as it would a USB serial adapter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "Chip/usart_line.h"

namespace vboard {

class Pty {
 public:
  // link, when not empty, becomes a symbolic link to the slave (an old link there is replaced).
  // Throws std::runtime_error.
  explicit Pty(std::string link = {});
  ~Pty();
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  int fd() const { return master_; }
  const std::string& name() const { return name_; }
  // Non-blocking; what the host has not read stays in the terminal's buffer, and when that is full
  // the rest is lost, as on a line nobody listens to. Returns the bytes taken.
  std::size_t Write(const std::uint8_t* data, std::size_t len);
  std::size_t Write(const std::string& text) {
    return Write(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  }
  // A character the host's end took with a parity or framing error, handed to the client as a
  // serial port's line discipline does by its settings: as it is, or with INPCK dropped (IGNPAR),
  // marked 0xFF 0x00 before it (PARMRK) or read as 0x00.
  void WriteWithError(std::uint8_t value);
  // Up to len bytes the host wrote; 0 when none waits.
  std::size_t Read(std::uint8_t* data, std::size_t len);
  // The line settings the client has set on the terminal (termios): rate, data bits (CSIZE), parity
  // (PARENB, PARODD) and stop bits (CSTOPB). Baud 0 when the rate is not one of the usual. On Linux
  // the pty itself keeps CSIZE at CS8 and PARENB clear: of parity, only odd (PARODD) shows.
  chip::LineFormat Format() const;

 private:
  int master_ = -1;
  // Kept open so that the line survives clients that come and go, and keeps its raw settings.
  int slave_ = -1;
  std::string name_;
  std::string link_;
};

}  // namespace vboard
