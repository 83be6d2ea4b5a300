// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// A user program image placed straight into the chip model's flash, with the signature that the
// bootloader checks before it starts a program (the words at base + 0x00 to + 0x18 and the word at
// base + 0xC0 sum to 0).
#pragma once

#include <cstdint>
#include <cstring>

#include "Chip/chip.h"
#include "MemoryMap/memory_map.h"

namespace kvr::test {

inline constexpr std::uint32_t kUserProgramBase = USER_AREA_BASE;
inline constexpr std::uint32_t kUserResetHandler = 0x080029E1;  // Thumb entry

inline void PutFlashWord(chip::Chip& mcu, std::uint32_t addr, std::uint32_t value) {
  std::memcpy(mcu.flash().data() + (addr - chip::Chip::kFlashBase), &value, 4);
}

inline std::uint32_t FlashWord(chip::Chip& mcu, std::uint32_t addr) {
  std::uint32_t v;
  std::memcpy(&v, mcu.flash().data() + (addr - chip::Chip::kFlashBase), 4);
  return v;
}

// A 48-word vector table, a word of code after the signature, and a valid signature.
inline void FlashValidUserProgram(chip::Chip& mcu) {
  PutFlashWord(mcu, kUserProgramBase, 0x20008000);
  PutFlashWord(mcu, kUserProgramBase + 4, kUserResetHandler);
  for (std::uint32_t i = 2; i < 48; i++) PutFlashWord(mcu, kUserProgramBase + 4 * i, 0x08002A01 + 4 * i);
  PutFlashWord(mcu, kUserProgramBase + 0xC4, 0xE7FEE7FE);
  std::uint32_t sum = 0;
  for (std::uint32_t i = 0; i < 7; i++) sum += FlashWord(mcu, kUserProgramBase + 4 * i);
  PutFlashWord(mcu, kUserProgramBase + 0xC0, 0u - sum);
}

}  // namespace kvr::test
