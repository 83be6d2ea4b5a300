// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
#include "Host/vboard/listen.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#include <fmt/core.h>

namespace vboard {

// Opens, binds and listens in one chain of calls, where any failure closes the socket and throws
// with the system's reason. The caller owns the returned descriptor.
Listener ListenOnLoopback(unsigned port, int backlog, const std::string& what) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  const int one = 1;
  // Lets a restarted board take its port again while old connections still linger in TIME_WAIT.
  if (fd >= 0) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // getsockname overwrites addr with the address really bound, which is where the returned port
  // comes from.
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // Taken before close, which may change errno.
    const std::string why = std::strerror(errno);
    if (fd >= 0) ::close(fd);
    throw std::runtime_error(fmt::format("{} on 127.0.0.1:{}: {}", what, port, why));
  }
  return {fd, ntohs(addr.sin_port)};
}

}  // namespace vboard
