// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// SYSCFG: the memory that address 0 shows follows CFGR1 MEM_MODE.
#include <gtest/gtest.h>

#include <cstring>

#include "Chip/chip.h"

namespace {

// Checks which memory a read at address 0 returns, on a chip whose flash, system memory and SRAM
// each begin with a different word, so the value read tells which one is mapped. The remap
// register is written over the bus and so depends on SYSCFG's clock and reset bits in the RCC.
constexpr std::uint32_t kApb2Rstr = 0x4002100C, kApb2Enr = 0x40021018, kCfgr1 = 0x40010000;

class SyscfgModel : public ::testing::Test {
 protected:
  SyscfgModel() {
    const std::uint32_t flash = 0x11111111, sysmem = 0x22222222, sram = 0x33333333;
    std::memcpy(mcu.flash().data(), &flash, 4);
    std::memcpy(mcu.sysmem().data(), &sysmem, 4);
    std::memcpy(mcu.sram().data(), &sram, 4);
    // Bit 0 clocks SYSCFG; without it the tests' CFGR1 writes would be lost.
    mcu.Write(kApb2Enr, 1, 4);
  }
  chip::Chip mcu;
};

TEST_F(SyscfgModel, AddressZeroShowsTheMemoryThatMemModeSelects) {
  EXPECT_EQ(mcu.Read(0, 4), 0x11111111u) << "main flash after reset";
  struct Case {
    std::uint32_t mem_mode, word_at_0;
  };
  // MEM_MODE 2 shows flash as 0 does; coming after 3, it has to replace SRAM.
  for (const Case c : {Case{1, 0x22222222}, Case{3, 0x33333333}, Case{2, 0x11111111}, Case{0, 0x11111111}}) {
    mcu.Write(kCfgr1, c.mem_mode, 4);
    EXPECT_EQ(mcu.Read(0, 4), c.word_at_0) << "MEM_MODE " << c.mem_mode;
  }
}

TEST_F(SyscfgModel, SramAtZeroIsTheSameMemoryAsAt0x20000000) {
  mcu.Write(kCfgr1, 3, 4);
  mcu.Write(0x4, 0xCAFEF00D, 4);
  EXPECT_EQ(mcu.Read(0x20000004, 4), 0xCAFEF00Du);
}

TEST_F(SyscfgModel, WithoutItsClockTheRemapIsNotWritten) {
  mcu.Write(kApb2Enr, 0, 4);
  mcu.Write(kCfgr1, 3, 4);
  EXPECT_EQ(mcu.syscfg().MemMode(), 0u);
}

TEST_F(SyscfgModel, AResetPulseReturnsToTheMemoryTheBootPinsSelect) {
  mcu.Write(kCfgr1, 3, 4);
  mcu.Write(kApb2Rstr, 1, 4);
  mcu.Write(kApb2Rstr, 0, 4);
  EXPECT_EQ(mcu.syscfg().MemMode(), 0u);
  // A model built with boot mode 3 goes back to 3, not to 0, on Reset().
  chip::Syscfg booted_from_sram(3);
  booted_from_sram.Write(chip::Syscfg::kCfgr1, 0, 4);
  booted_from_sram.Reset();
  EXPECT_EQ(booted_from_sram.MemMode(), 3u);
}

}  // namespace
