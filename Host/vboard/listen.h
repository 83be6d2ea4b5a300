// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// A TCP port on 127.0.0.1 for the board's servers (socketcand, GDB): only this machine may reach it.
#pragma once

#include <string>

namespace vboard {

struct Listener {
  int fd;         // non-blocking, close-on-exec
  unsigned port;  // the one bound (port 0 picks a free one)
};

// Throws std::runtime_error starting with what, when the port cannot be had.
Listener ListenOnLoopback(unsigned port, int backlog, const std::string& what);

}  // namespace vboard
