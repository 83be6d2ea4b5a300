// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// SYSCFG: CFGR1 MEM_MODE decides what address 0 shows; the EXTI line selections and CFGR2 are kept as
// plain registers.
#pragma once

#include <cstdint>

#include "Chip/peripheral.h"

namespace chip {

class Syscfg : public Peripheral {
 public:
  static constexpr std::uint32_t kCfgr1 = 0x00, kExticr1 = 0x08, kExticr4 = 0x14, kCfgr2 = 0x18;
  static constexpr std::uint32_t kMemModeMask = 0x3u;

  // boot_mode: the MEM_MODE that the BOOT pins select at reset (0 main flash, 1 system memory, 3 SRAM).
  explicit Syscfg(std::uint32_t boot_mode = 0) : boot_mode_(boot_mode & kMemModeMask) { Reset(); }

  std::uint32_t Read(std::uint32_t offset, unsigned size) override { return Peek(offset, size); }
  void Write(std::uint32_t offset, std::uint32_t value, unsigned size) override;
  std::uint32_t Peek(std::uint32_t offset, unsigned size) override;
  void Reset() override;
  std::uint64_t NextEventPs() const override { return UINT64_MAX; }

  // 0 or 2: main flash, 1: system memory, 3: SRAM.
  std::uint32_t MemMode() const { return cfgr1_ & kMemModeMask; }

 private:
  std::uint32_t boot_mode_;
  std::uint32_t cfgr1_ = 0, cfgr2_ = 0;
  std::uint32_t exticr_[4] = {};
};

}  // namespace chip
