// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
#include "Host/vboard/lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <fmt/core.h>

namespace vboard {

namespace {

// A POSIX record lock, not flock(): F_GETLK tells who holds it, so a refusal can name them. True
// when taken; false when another process holds it (its name in holder); throws on anything else.
bool TryLock(int fd, const std::string& path, std::string& holder) {
  struct flock want {};
  want.l_type = F_WRLCK;
  want.l_whence = SEEK_SET;
  if (::fcntl(fd, F_SETLK, &want) == 0) return true;
  if (errno != EACCES && errno != EAGAIN)
    throw std::runtime_error(fmt::format("{}: cannot lock: {}", path, std::strerror(errno)));
  struct flock held = want;
  const bool known = ::fcntl(fd, F_GETLK, &held) == 0 && held.l_type != F_UNLCK && held.l_pid > 0;
  holder = known ? fmt::format("another board (process {})", held.l_pid) : std::string("another board");
  return false;
}

}  // namespace

void LockFlashImage(int fd, const std::string& path) {
  std::string holder;
  if (TryLock(fd, path, holder)) return;
  throw std::runtime_error(
      fmt::format("{}: the flash image is in use by {}; end that board first or give this one another --flash-image",
                  path, holder));
}

PathLock::PathLock(const std::string& path, const std::string& option) : lock_path_(path + ".lock") {
  for (;;) {
    fd_ = ::open(lock_path_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ < 0)
      throw std::runtime_error(fmt::format("{}: cannot make {}: {}", path, lock_path_, std::strerror(errno)));
    std::string holder;
    if (!TryLock(fd_, lock_path_, holder)) {
      ::close(fd_);
      fd_ = -1;
      throw std::runtime_error(
          fmt::format("{}: in use by {}; end that board first or give this one another {}", path, holder, option));
    }
    // The board that held it may have removed the file between our open and our lock: the lock
    // counts only on the file that is at the path.
    struct stat held {
    }, there{};
    if (::fstat(fd_, &held) == 0 && ::stat(lock_path_.c_str(), &there) == 0 && held.st_dev == there.st_dev &&
        held.st_ino == there.st_ino) {
      device_ = held.st_dev;
      inode_ = held.st_ino;
      break;
    }
    ::close(fd_);
  }
  // For whoever looks at the file: the board that holds it.
  const std::string pid = fmt::format("{}\n", ::getpid());
  if (::ftruncate(fd_, 0) == 0) (void)!::write(fd_, pid.data(), pid.size());
}

PathLock::~PathLock() {
  // Removed while still locked, so that no other board takes a lock on a file about to go.
  ::unlink(lock_path_.c_str());
  ::close(fd_);
}

}  // namespace vboard
