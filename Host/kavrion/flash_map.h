// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// The flash as the bootloader erases and programs it, and how long the chip takes for it.
#pragma once

#include <cstdint>
#include <vector>

#include "Chip/flash_interface.h"
#include "MemoryMap/memory_map.h"

namespace kavrion::flash {

constexpr std::uint32_t kUserStart = USER_AREA_BASE;
constexpr std::uint32_t kUserEnd = USER_AREA_BASE + USER_AREA_SIZE;  // one past the last byte
constexpr std::uint32_t kSignatureAddress = USER_SIGNATURE_ADDR;
constexpr std::uint32_t kPageSize = FLASH_PAGE_SIZE;
// The bootloader programs flash one 512-byte block at a time.
constexpr std::uint32_t kBlockSize = 512;

// The chip's times as the chip model takes them from the data sheet: a page erase at its slow end
// (20 to 40 ms), a half-word at its typical 53.5 us and at most 60 us.
constexpr double kPageEraseSeconds = chip::FlashInterface::kEraseMaxPs * 1e-12;
constexpr double kHalfWordSeconds = chip::FlashInterface::kProgramPs * 1e-12;
constexpr double kHalfWordMaxSeconds = chip::FlashInterface::kProgramMaxPs * 1e-12;
constexpr double kBlockProgramSeconds = kBlockSize * kHalfWordSeconds / 2;
constexpr double kBlockProgramMaxSeconds = kBlockSize * kHalfWordMaxSeconds / 2;

// One erase unit of the bootloader: 2 KB pages up to 0x08008000, 32 KB above.
struct Sector {
  std::uint32_t start;
  std::uint32_t size;
  std::uint32_t end() const { return start + size; }
  std::uint32_t pages() const { return size / kPageSize; }
};

// The sectors that [address, address + length) touches, in ascending order; empty when any byte of
// the range lies outside the user area.
std::vector<Sector> SectorsTouching(std::uint32_t address, std::uint32_t length);

bool InUserArea(std::uint32_t address, std::uint32_t length);

}  // namespace kavrion::flash
