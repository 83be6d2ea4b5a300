// The board's flash as the bootloader lays it out: what a host may erase and program, and how long
// the chip takes for it. One place on the host side for these numbers.
#pragma once

#include <cstdint>
#include <vector>

namespace kavrion::flash {

constexpr std::uint32_t kUserStart = 0x08002800;
constexpr std::uint32_t kUserEnd = 0x08040000;  // one past the last byte
constexpr std::uint32_t kSignatureAddress = 0x080028C0;
constexpr std::uint32_t kPageSize = 0x800;
// The bootloader programs flash one 512-byte block at a time.
constexpr std::uint32_t kBlockSize = 512;

// STM32F091 data sheet: a page erase takes 20 to 40 ms, a half-word 53.5 us (60 us at most). The
// bound uses the slow end of the erase, which the chip model takes too.
constexpr double kPageEraseSeconds = 40e-3;
constexpr double kHalfWordSeconds = 53.5e-6;
constexpr double kHalfWordMaxSeconds = 60e-6;
constexpr double kBlockProgramSeconds = kBlockSize / 2 * kHalfWordSeconds;
constexpr double kBlockProgramMaxSeconds = kBlockSize / 2 * kHalfWordMaxSeconds;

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
