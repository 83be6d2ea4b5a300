// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
#include "Host/vboard/debug_stops.h"

#include <algorithm>

namespace vboard {

namespace {
// Decides at each block whether the core runs on, stops, or runs up to an address inside the
// block. SetWatch copies the watched bytes and AtBlock compares them with the SRAM, so a changed
// value is what stops the core.
constexpr std::uint32_t kSramBase = 0x20000000;
}

bool DebugStops::SetWatch(std::uint32_t addr, std::uint32_t len, std::span<const std::uint8_t> sram) {
  // The sum is 64-bit: offset 0x10 with len 0xFFFFFFF8 would wrap to 8 in 32 bits and pass.
  // AtBlock relies on this check.
  if (len == 0 || addr < kSramBase || std::uint64_t{addr - kSramBase} + len > sram.size()) return false;
  const auto first = sram.begin() + (addr - kSramBase);
  watches_.push_back({addr, len, std::vector<std::uint8_t>(first, first + len)});
  return true;
}

void DebugStops::ClearWatch(std::uint32_t addr, std::uint32_t len) {
  std::erase_if(watches_, [&](const Watch& w) { return w.addr == addr && w.len == len; });
}

DebugStops::Verdict DebugStops::AtBlock(std::uint32_t addr, std::uint32_t size, std::span<const std::uint8_t> sram) {
  // A watchpoint fires after the store, at the next block, as the core's own stops after the access.
  for (auto& w : watches_) {
    const auto first = sram.begin() + (w.addr - kSramBase);
    if (!std::equal(w.last.begin(), w.last.end(), first)) {
      // Without the new copy the same change would stop every later block.
      std::copy(first, first + w.len, w.last.begin());
      return {At::kStop, w.addr, true};
    }
  }
  const std::optional<std::uint32_t> skip = resume_at_;
  // Used up here, so the breakpoint stops the core again next time.
  if (resume_at_ && *resume_at_ == addr) resume_at_.reset();
  for (auto it = breakpoints_.lower_bound(addr); it != breakpoints_.end() && *it < addr + size; ++it) {
    if (skip && *skip == *it) continue;
    return *it == addr ? Verdict{At::kStop, addr, false} : Verdict{At::kRunTo, *it, false};
  }
  return {};
}

}  // namespace vboard
