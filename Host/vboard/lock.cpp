#include "Host/vboard/lock.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <fmt/core.h>

namespace vboard {

void LockFlashImage(int fd, const std::string& path) {
  // A POSIX record lock, not flock(): F_GETLK tells who holds it, so the refusal can name them.
  struct flock want {};
  want.l_type = F_WRLCK;
  want.l_whence = SEEK_SET;
  if (::fcntl(fd, F_SETLK, &want) == 0) return;
  if (errno != EACCES && errno != EAGAIN)
    throw std::runtime_error(fmt::format("{}: cannot lock: {}", path, std::strerror(errno)));
  struct flock holder = want;
  const bool known = ::fcntl(fd, F_GETLK, &holder) == 0 && holder.l_type != F_UNLCK && holder.l_pid > 0;
  throw std::runtime_error(fmt::format(
      "{}: the flash image is in use by {}; end that board first or give this one another --flash-image", path,
      known ? fmt::format("another board (process {})", holder.l_pid) : std::string("another board")));
}

}  // namespace vboard
