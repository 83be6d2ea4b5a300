// The board's memory map as an application image meets it.
#pragma once

#include <cstdint>

namespace kavrion::image::memory_map {

inline constexpr std::uint32_t kFlashBase = 0x08000000;
inline constexpr std::uint32_t kUserBase = 0x08002800;   // the first 10 KB hold the bootloader
inline constexpr std::uint32_t kUserEnd = 0x0803FFFF;    // last byte of the 256 KB flash
inline constexpr std::uint32_t kVectorTableSize = 0xC0;  // 48 words
inline constexpr std::uint32_t kSignatureAddress = kUserBase + kVectorTableSize;
inline constexpr std::uint32_t kSramBase = 0x20000000;
inline constexpr std::uint32_t kSramEnd = 0x20007FFF;  // 32 KB

}  // namespace kavrion::image::memory_map
