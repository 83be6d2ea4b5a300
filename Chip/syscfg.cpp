// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
#include "Chip/syscfg.h"

namespace chip {

// Stores the SYSCFG registers, merging narrow writes into the old word. A reset puts the boot mode
// back into CFGR1, undoing any remap by software. Unknown offsets read 0 and ignore writes.
void Syscfg::Reset() {
  cfgr1_ = boot_mode_;
  cfgr2_ = 0;
  for (auto& r : exticr_) r = 0;
}

std::uint32_t Syscfg::Peek(std::uint32_t offset, unsigned size) {
  const std::uint32_t reg = offset & ~3u;
  std::uint32_t v = 0;
  if (reg == kCfgr1) v = cfgr1_;
  else if (reg == kCfgr2) v = cfgr2_;
  else if (reg >= kExticr1 && reg <= kExticr4) v = exticr_[(reg - kExticr1) / 4];
  return NarrowRead(v, offset, size);
}

void Syscfg::Write(std::uint32_t offset, std::uint32_t value, unsigned size) {
  const std::uint32_t reg = offset & ~3u;
  if (reg == kCfgr1) cfgr1_ = WidenWrite(cfgr1_, offset, value, size);
  else if (reg == kCfgr2) cfgr2_ = WidenWrite(cfgr2_, offset, value, size);
  else if (reg >= kExticr1 && reg <= kExticr4) {
    std::uint32_t& r = exticr_[(reg - kExticr1) / 4];
    // Only the low halfword is kept: a halfword write at 0x0A changes nothing.
    r = WidenWrite(r, offset, value, size) & 0xFFFFu;
  }
}

}  // namespace chip
