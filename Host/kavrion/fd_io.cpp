/*
 * Supplies the waiting, reading and writing that links build on, over plain descriptors. A caller
 * waits with WaitReadable and then drains the input with ReadAvailable, which appends to the
 * caller's buffer so that a partial message can grow over several rounds. Waits are cut into short
 * sleeps so that a stop request is noticed, and system call failures in these three functions
 * surface as LinkError.
 */
#include "Host/kavrion/fd_io.h"

#include <fmt/core.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "Host/kavrion/errors.h"

namespace kavrion {

namespace {

// A stop request is seen within this time even while a wait is long.
constexpr auto kStopCheck = std::chrono::milliseconds(50);

// Sleeps until fd is readable or `until` (at most kStopCheck); the number of ready descriptors.
int SleepReadable(int fd, Clock::time_point until) {
  // A moment already past becomes a zero wait, so ppoll still looks once; a far one is cut to 50
  // ms and the caller loops.
  const auto left = std::clamp<Clock::duration>(until - Clock::now(), Clock::duration::zero(), kStopCheck);
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
  // ppoll takes nanoseconds, so a sleep of, say, 300 us up to the start of a watch is not rounded
  // to whole milliseconds as poll would need.
  const timespec ts{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
  pollfd p{fd, POLLIN, 0};
  return ::ppoll(&p, 1, &ts, nullptr);
}

// Looks without sleeping. The count of bytes waiting, not poll: polling a pseudo-terminal with
// nothing to read waits for the kernel's worker that moves its bytes, which is the sleep to avoid.
bool Readable(int fd) {
  int waiting = 0;
  if (::ioctl(fd, FIONREAD, &waiting) == 0) return waiting > 0;
  pollfd p{fd, POLLIN, 0};  // a socket that tells no count (SocketCAN)
  return ::poll(&p, 1, 0) > 0;
}

}  // namespace

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

Fd& Fd::operator=(Fd&& other) noexcept {
  // Without this test, moving an object onto itself would close its descriptor and lose it.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    // The source must give up the number, or both destructors would close it.
    other.fd_ = -1;
  }
  return *this;
}

bool IsPseudoTerminal(int fd) {
  // Linux numbers the slaves of its pseudo-terminals with majors 136 to 143.
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && ::major(st.st_rdev) >= 136 && ::major(st.st_rdev) <= 143;
}

bool WaitReadable(int fd, Clock::time_point deadline, Watch watch) {
  for (;;) {
    ThrowIfInterrupted();
    const auto now = Clock::now();
    // A default Watch has both ends at the clock's epoch, so this never holds and the wait sleeps
    // throughout.
    if (now >= watch.from && now < std::min(watch.until, deadline)) {
      if (Readable(fd)) return true;
      ::sched_yield();
      continue;
    }
    // Before the watch, sleep no further than its start, so that the loop comes back in time to
    // look without sleeping; after it, the deadline is the limit.
    const int n = SleepReadable(fd, now < watch.from ? std::min(watch.from, deadline) : deadline);
    if (n > 0) return true;
    // EINTR is no failure: the loop goes round, and a stop set by the signal's handler is seen at
    // its top.
    if (n < 0 && errno != EINTR) throw LinkError(fmt::format("waiting for input: {}", std::strerror(errno)));
    // Tested only after a look at the descriptor, so input already there is reported even when the
    // deadline had passed on entry.
    if (Clock::now() >= deadline) {
      ThrowIfInterrupted();
      return false;
    }
  }
}

bool ReadAvailable(int fd, std::string& out) {
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
      // A short read means the input is drained for now, which saves a further call that would
      // find nothing.
      if (static_cast<std::size_t>(n) < sizeof buf) return true;
      continue;
    }
    // Bytes appended in earlier rounds stay in out, so a caller should look at them even when this
    // returns false.
    if (n == 0) return false;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
    throw LinkError(fmt::format("read: {}", std::strerror(errno)));
  }
}

std::string OpenFailure(const std::string& kind, const std::string& path, int error) {
  switch (error) {
    case ENOENT:
    case ENODEV:
    case ENXIO:
      return fmt::format(
          "{}: no port {}: is the {} plugged in? `ls /dev/ttyACM* /dev/ttyUSB*` lists the serial ports{}", kind, path,
          kind == "serial" ? "board" : "adapter",
          kind == "serial" ? "; a Nucleo's ST-LINK is usually /dev/ttyACM0" : "");
    case EACCES:
    case EPERM: {
      struct stat st {};
      // The group is read from the port itself, since it differs between systems; dialout stands
      // in when the file or its group cannot be looked up.
      const group* owner = ::stat(path.c_str(), &st) == 0 ? ::getgrgid(st.st_gid) : nullptr;
      const std::string name = owner ? owner->gr_name : "dialout";
      return fmt::format("{}: no permission to open {}: join the group {} (`sudo adduser $USER {}`, then log in again)",
                         kind, path, name, name);
    }
    case EBUSY:
      return fmt::format("{}: {} is busy: another program holds it (a serial terminal, ModemManager?); close it", kind,
                         path);
    default: return fmt::format("{}: cannot open {}: {}", kind, path, std::strerror(error));
  }
}

void WriteAll(int fd, std::span<const std::uint8_t> bytes, const std::string& what) {
  std::size_t done = 0;
  // One limit for the whole call, not restarted by progress, but consulted only when a write moves
  // nothing.
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
      throw LinkError(fmt::format("{}: write: {}", what, std::strerror(errno)));
    ThrowIfInterrupted();
    if (Clock::now() > deadline) throw LinkError(fmt::format("{}: the link takes no more data", what));
    // Sleeps up to 50 ms for room. The result is not needed, because the next write shows whether
    // there is any.
    pollfd p{fd, POLLOUT, 0};
    ::poll(&p, 1, 50);
  }
}

void WriteAll(int fd, const std::string& text, const std::string& what) {
  WriteAll(fd, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), what);
}

}  // namespace kavrion
