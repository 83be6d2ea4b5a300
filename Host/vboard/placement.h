// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// What goes where in the board's flash: the bootloader in its 10 KB area, an application after it
// with the signature word the bootloader would have written. Mistakes are told in one line that
// says what is wrong and what to do.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "Host/image/image.h"
#include "MemoryMap/memory_map.h"

namespace vboard {

using kavrion::image::Image;
inline constexpr std::uint32_t kSignatureAddress = USER_SIGNATURE_ADDR;
inline constexpr std::uint32_t kUserBase = USER_AREA_BASE;
inline constexpr std::uint32_t kBootloaderBase = BOOT_AREA_BASE;
inline constexpr std::uint32_t kBootloaderSize = BOOT_AREA_SIZE;
inline constexpr std::uint32_t kFlashEnd = FLASH_BASE + FLASH_SIZE;

// Erases the bootloader area and writes the image there; everything after it stays as it was.
// Throws std::runtime_error when the image is an application or does not fit the area.
void PlaceFirmware(const Image& image, const std::string& path, std::span<std::uint8_t> flash);
// Writes an application into the user area (erased first) and signs it as the bootloader does
// after an update. Throws std::runtime_error when it lies outside the user area.
void PlaceApplication(const Image& image, const std::string& path, std::span<std::uint8_t> flash);
// Why the flash cannot start a bootloader, or nothing when its vector table looks like one.
std::optional<std::string> NoBootloader(std::span<const std::uint8_t> flash);

}  // namespace vboard
