// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// What can end an operation, each with the exit status the command reports for it.
#pragma once

#include <atomic>
#include <stdexcept>

namespace kavrion {

enum ExitStatus : int {
  kExitOk = 0,
  kExitBadInput = 1,  // usage, file, format, layout: nothing was sent
  kExitNoAnswer = 2,  // no answer, the link failed, or the board declared what cannot work
  kExitRefused = 3,   // the board answered a command with an XCP error
  kExitMismatch = 4,  // verify found a difference
  kExitInterrupted = 130,
};

// Bad arguments or input; nothing went to a board.
class BadInput : public std::runtime_error {
  using runtime_error::runtime_error;
};
// The link could not be opened, or failed while in use.
class LinkError : public std::runtime_error {
  using runtime_error::runtime_error;
};
// The board did not answer in time.
class NoAnswer : public std::runtime_error {
  using runtime_error::runtime_error;
};
// The board declares what this tool cannot work with (packet sizes, protocol version, resources).
// The message names the value.
class Unsupported : public std::runtime_error {
  using runtime_error::runtime_error;
};
// The board's memory differs from the image.
class Mismatch : public std::runtime_error {
  using runtime_error::runtime_error;
};
class Interrupted : public std::runtime_error {
 public:
  Interrupted() : std::runtime_error("interrupted") {}
};

// Set from a signal handler; every wait and every command looks at it.
inline std::atomic<bool> interrupt_requested{false};
inline void ThrowIfInterrupted() {
  if (interrupt_requested.load(std::memory_order_relaxed)) throw Interrupted();
}

}  // namespace kavrion
