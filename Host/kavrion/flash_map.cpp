// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
#include "Host/kavrion/flash_map.h"

namespace kavrion::flash {

namespace {

constexpr std::uint32_t kSmallSectorsEnd = 0x08008000;
constexpr std::uint32_t kLargeSectorSize = 0x8000;

// Rounds the address down to the start of its sector: 0x08012345 lies 0xA345 above 0x08008000, so
// 0x2345 into a 32 KB sector that starts at 0x08010000.
Sector SectorAt(std::uint32_t address) {
  if (address < kSmallSectorsEnd) return {address - (address - kUserStart) % kPageSize, kPageSize};
  return {address - (address - kSmallSectorsEnd) % kLargeSectorSize, kLargeSectorSize};
}

}  // namespace

bool InUserArea(std::uint32_t address, std::uint32_t length) {
  // The length is compared with the room left, because address + length could wrap around in 32
  // bits and pass.
  return length > 0 && address >= kUserStart && address < kUserEnd && length <= kUserEnd - address;
}

std::vector<Sector> SectorsTouching(std::uint32_t address, std::uint32_t length) {
  std::vector<Sector> sectors;
  if (!InUserArea(address, length)) return sectors;
  const std::uint32_t last = address + length - 1;
  // One sector's end is the next one's start, so the walk leaves no gap.
  for (Sector s = SectorAt(address);; s = SectorAt(s.end())) {
    sectors.push_back(s);
    if (s.end() > last) break;
  }
  return sectors;
}

}  // namespace kavrion::flash
