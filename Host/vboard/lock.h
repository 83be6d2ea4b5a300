// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// One board per flash image, per link path and per control socket: a second board on the same file
// would program it behind the first one's back, and one on the same path would take a running
// board's terminal or socket from the hosts that use it.
#pragma once

#include <sys/types.h>

#include <string>

namespace vboard {

// Takes a write lock on the whole open file, or throws std::runtime_error naming the process that
// holds it. The lock goes with the descriptor (and with the process).
void LockFlashImage(int fd, const std::string& path);

// A path the board makes and removes (a link to a terminal, a socket) held through the lock file
// PATH.lock beside it: locked while the board runs and removed at its end, and left by a board that
// was killed for the next one to take, with the path itself.
class PathLock {
 public:
  // Throws std::runtime_error naming the process that holds the path; option is what names it on
  // the command line, for the message.
  PathLock(const std::string& path, const std::string& option);
  ~PathLock();
  PathLock(const PathLock&) = delete;
  PathLock& operator=(const PathLock&) = delete;

  // The lock file, to tell two names of one path apart from two paths.
  dev_t device() const { return device_; }
  ino_t inode() const { return inode_; }

 private:
  std::string lock_path_;
  int fd_ = -1;
  dev_t device_ = 0;
  ino_t inode_ = 0;
};

}  // namespace vboard
