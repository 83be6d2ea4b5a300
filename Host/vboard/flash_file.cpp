// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
#include "Host/vboard/flash_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <fmt/core.h>

#include "Host/vboard/lock.h"

namespace vboard {

namespace {
std::runtime_error Error(const std::string& path, const char* what) {
  return std::runtime_error(fmt::format("{}: {}: {}", path, what, std::strerror(errno)));
}
}  // namespace

FlashFile::FlashFile(const std::string& path, std::size_t size) : size_(size) {
  if (path.empty()) {
    // fd_ stays -1 on this path, which is how Save and the destructor know there is no file behind
    // the memory.
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw Error("flash", "cannot map");
    data_ = static_cast<std::uint8_t*>(p);
    std::memset(data_, 0xFF, size);
    return;
  }
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd_ < 0) throw Error(path, "cannot open");
  try {
    // A constructor that throws never gets its destructor run, so this and each later failure
    // closes fd_ itself.
    LockFlashImage(fd_, path);  // before anything below can change the file
  } catch (...) {
    ::close(fd_);
    throw;
  }
  struct stat st {};
  if (::fstat(fd_, &st) != 0) {
    ::close(fd_);
    throw Error(path, "cannot stat");
  }
  // An existing file of zero length counts as new too, and is sized and erased instead of being
  // rejected.
  const bool fresh = st.st_size == 0;
  if (!fresh && static_cast<std::size_t>(st.st_size) != size) {
    ::close(fd_);
    throw std::runtime_error(fmt::format("{}: is {} bytes, a flash image is {}", path, st.st_size, size));
  }
  // The file must have its full length before it is used through the mapping: touching pages
  // beyond its end raises SIGBUS.
  if (fresh && ::ftruncate(fd_, static_cast<off_t>(size)) != 0) {
    ::close(fd_);
    throw Error(path, "cannot size");
  }
  // MAP_SHARED carries stores through to the file; a private mapping would keep them in this
  // process.
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
  if (p == MAP_FAILED) {
    ::close(fd_);
    throw Error(path, "cannot map");
  }
  data_ = static_cast<std::uint8_t*>(p);
  // ftruncate extends with zeros, which would read as programmed flash.
  if (fresh) std::memset(data_, 0xFF, size);  // a new chip comes erased
}

FlashFile::~FlashFile() {
  if (data_ != nullptr) {
    Save();
    ::munmap(data_, size_);
  }
  if (fd_ >= 0) ::close(fd_);
}

void FlashFile::Save() {
  // MS_SYNC waits for the write to finish; flash in memory only has nothing to write.
  if (fd_ >= 0) ::msync(data_, size_, MS_SYNC);
}

}  // namespace vboard
