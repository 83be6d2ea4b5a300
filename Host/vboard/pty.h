// A pseudo-terminal that stands for a cable: the board holds the master side, host software opens
// the slave (/dev/pts/N, or a symbolic link to it) as it would a USB serial adapter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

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
  // Up to len bytes the host wrote; 0 when none waits.
  std::size_t Read(std::uint8_t* data, std::size_t len);
  // The baud rate the client has set on the terminal (termios), 0 when it is not one of the usual.
  unsigned Baud() const;

 private:
  int master_ = -1;
  // Kept open so that the line survives clients that come and go, and keeps its raw settings.
  int slave_ = -1;
  std::string name_;
  std::string link_;
};

}  // namespace vboard
