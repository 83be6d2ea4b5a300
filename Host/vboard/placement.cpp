// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
#include "Host/vboard/placement.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include <fmt/core.h>

namespace vboard {

namespace {

// The starting values are the reverse of a range, so the first min and max replace both. A hi
// still at 0 means that no bytes were found. The 64-bit fields let hi hold 0x100000000, the end of
// a segment that reaches the top of the 32-bit address space.
struct Extent {
  std::uint64_t lo = ~0ull, hi = 0;  // [lo, hi)
};

Extent ExtentOf(const Image& image) {
  Extent e;
  for (const auto& seg : image.segments) {
    // An empty segment loads nothing, but its address would still stretch the range: one at
    // address 0 would pull lo down to 0 and get a good image refused.
    if (seg.bytes.empty()) continue;
    e.lo = std::min<std::uint64_t>(e.lo, seg.address);
    e.hi = std::max<std::uint64_t>(e.hi, std::uint64_t{seg.address} + seg.bytes.size());
  }
  return e;
}

// memcpy allows any alignment and takes the bytes in the host's order, which matches the chip's on
// a little-endian host. The caller must ensure that offset + 4 lies within the span.
std::uint32_t Word(std::span<const std::uint8_t> flash, std::uint32_t offset) {
  std::uint32_t w = 0;
  std::memcpy(&w, flash.data() + offset, 4);
  return w;
}

// Index 0 of flash stands for kBootloaderBase. Nothing is bounds-checked here, so callers must
// compare the extent with their area first. Where segments overlap, the later one wins.
void Write(const Image& image, std::span<std::uint8_t> flash) {
  for (const auto& seg : image.segments)
    std::copy(seg.bytes.begin(), seg.bytes.end(), flash.begin() + (seg.address - kBootloaderBase));
}

}  // namespace

void PlaceFirmware(const Image& image, const std::string& path, std::span<std::uint8_t> flash) {
  const Extent e = ExtentOf(image);
  // Must come first: with no bytes, lo is still the largest 64-bit value and hi - 1 would wrap, so
  // the messages below would show meaningless addresses.
  if (e.hi == 0) throw std::runtime_error(fmt::format("{}: the image holds no bytes to load", path));
  // Tested before the general fit so that an application gets the hint about --preload. An image
  // that starts in the bootloader area and runs past its end goes on to the next check.
  if (e.lo >= kUserBase && e.lo < kFlashEnd)
    throw std::runtime_error(fmt::format(
        "{}: an application (it starts at 0x{:08X}, in the user area), not a bootloader: give it as --preload, "
        "or program it through the bootloader",
        path, e.lo));
  // hi is one past the last byte, so an image that ends exactly at kUserBase still fits.
  if (e.lo < kBootloaderBase || e.hi > kUserBase)
    throw std::runtime_error(
        fmt::format("{}: does not fit the bootloader area 0x{:08X}-0x{:08X} ({} KB): it spans 0x{:08X}-0x{:08X}", path,
                    kBootloaderBase, kUserBase - 1, kBootloaderSize / 1024, e.lo, e.hi - 1));
  // Erased flash reads as 0xFF. The fill comes after every check, so a refused image leaves the
  // flash as it was.
  std::fill(flash.begin(), flash.begin() + kBootloaderSize, 0xFF);
  Write(image, flash);
}

void PlaceApplication(const Image& image, const std::string& path, std::span<std::uint8_t> flash) {
  const Extent e = ExtentOf(image);
  if (e.hi == 0) throw std::runtime_error(fmt::format("{}: the image holds no bytes to load", path));
  if (e.lo < kUserBase || e.hi > kFlashEnd)
    throw std::runtime_error(
        fmt::format("{}: an application must lie in the user area 0x{:08X}-0x{:08X}; this one spans 0x{:08X}-0x{:08X}",
                    path, kUserBase, kFlashEnd - 1, e.lo, e.hi - 1));
  if (e.lo != kUserBase)
    throw std::runtime_error(
        fmt::format("{}: an application starts with its vector table at 0x{:08X}; this one starts at 0x{:08X}", path,
                    kUserBase, e.lo));
  // The rule kavrion flashes by: a build's own .bin, with the word already signed or left as filler, is fine.
  if (!kavrion::image::LeavesSignatureWord(image))
    throw std::runtime_error(
        fmt::format("{}: the application has data at 0x{:08X}, where the bootloader keeps its signature word; keep "
                    "these 4 bytes after the 48-word vector table out of the image (kavrion check {} names the "
                    "section to move)",
                    path, kSignatureAddress, path));
  // Clears up to the end of the span, not just the new image's length, so nothing of a longer
  // earlier application remains.
  std::fill(flash.begin() + kBootloaderSize, flash.end(), 0xFF);
  Write(kavrion::image::Signed(image), flash);
}

std::optional<std::string> NoBootloader(std::span<const std::uint8_t> flash) {
  const std::uint32_t sp = Word(flash, 0), reset = Word(flash, 4);
  // Both words have to be erased for this answer. The stack pointer is used nowhere else; from
  // here on the reset vector alone decides.
  if (sp == 0xFFFFFFFFu && reset == 0xFFFFFFFFu) return std::string("its bootloader area is erased");
  // Bit 0 of a Cortex-M vector marks Thumb code and is not part of the address: 0x08000101 means
  // code at 0x08000100. A vector with the bit clear is refused, since a Cortex-M0 runs only Thumb
  // code.
  const std::uint32_t entry = reset & ~1u;
  if ((reset & 1u) == 0 || entry < kBootloaderBase || entry >= kUserBase)
    return fmt::format("its reset vector 0x{:08X} does not point into the bootloader area", reset);
  return std::nullopt;
}

}  // namespace vboard
