// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
#include "Host/vboard/flash_reads.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>

#include <fmt/core.h>

namespace vboard {

// Keeps one flag per taken byte and one per erased page of the watched window, and writes both as
// text with neighbouring flags merged. Took and Erased must come in the order the run did them,
// since an erased page stops later takes from counting. The page count rounds up: 2049 bytes in
// pages of 2048 get two flags.
FlashReads::FlashReads(std::uint32_t first, std::uint32_t size, std::uint32_t page)
    : first_(first), page_(page), took_(size), erased_((size + page - 1) / page) {}

void FlashReads::Took(std::uint32_t offset, std::uint32_t size) {
  // Clips to the window, with the end summed in 64 bits so that it cannot wrap; a range outside it
  // leaves lo >= hi and marks nothing.
  const std::uint32_t lo = std::max(offset, first_),
                      hi = std::min<std::uint64_t>(static_cast<std::uint64_t>(offset) + size, first_ + took_.size());
  for (std::uint32_t i = lo; i < hi; ++i)
    if (!erased_[(i - first_) / page_]) took_[i - first_] = true;
}

void FlashReads::Erased(std::uint32_t offset, std::uint32_t size) {
  for (std::uint32_t at = offset; at < offset + size; at += page_)
    if (at >= first_ && at - first_ < took_.size()) erased_[(at - first_) / page_] = true;
}

namespace {

void WriteRuns(std::FILE* f, const char* what, const std::vector<bool>& set, std::uint32_t base, std::uint32_t unit) {
  for (std::size_t i = 0; i < set.size();) {
    if (!set[i]) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < set.size() && set[end]) ++end;
    // Flags 0, 1, 1, 0 with unit 1 give one line: base + 1, size 2.
    fmt::print(f, "{} 0x{:08X} {}\n", what, base + i * unit, (end - i) * unit);
    i = end;
  }
}

}  // namespace

void FlashReads::Write(const std::string& path, std::uint32_t flash_base) const {
  const std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path.c_str(), "w"), &std::fclose);
  if (!f) throw std::runtime_error(fmt::format("cannot write {}: {}", path, std::strerror(errno)));
  WriteRuns(f.get(), "read", took_, flash_base + first_, 1);
  WriteRuns(f.get(), "erased", erased_, flash_base + first_, page_);
  if (std::ferror(f.get()) != 0) throw std::runtime_error(fmt::format("cannot write {}", path));
}

}  // namespace vboard
