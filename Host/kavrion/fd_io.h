// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// Waiting on and writing to file descriptors with deadlines, for the links.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "Host/kavrion/link.h"

namespace kavrion {

// Owns a descriptor and closes it.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd();
  Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_ = -1;
};

// Why a serial port or adapter could not be opened (errno `error`), and what to do about it.
std::string OpenFailure(const std::string& kind, const std::string& path, int error);

// True when fd is the far end of a pseudo-terminal: a program (a virtual board, a bridge) answers
// on it, not a device.
bool IsPseudoTerminal(int fd);
// True when fd is readable before the deadline; wakes up for a stop request (Interrupted). Within
// the watch it looks without sleeping.
bool WaitReadable(int fd, Clock::time_point deadline, Watch watch = {});
// Reads what is there without blocking, appending to out; false at end of file.
bool ReadAvailable(int fd, std::string& out);
// Writes all bytes (the descriptor may be non-blocking). Throws LinkError with what.
void WriteAll(int fd, std::span<const std::uint8_t> bytes, const std::string& what);
void WriteAll(int fd, const std::string& text, const std::string& what);

}  // namespace kavrion
