// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// The application's signature as the bootloader keeps it, and the checksum its BUILD_CHECKSUM
// answers, so that the host can compute both without a board.
#include <numeric>

#include "Host/image/image.h"
#include "MemoryMap/memory_map.h"
#include "Host/image/segments.h"

namespace kavrion::image {

namespace {
// The signature covers the initial stack pointer, the reset, NMI and HardFault handlers and the
// three reserved vectors after them.
constexpr std::uint32_t kSignedVectors = 7;
constexpr std::uint8_t kErased = 0xFF;

std::uint8_t ByteAt(const Image& image, std::uint32_t address) {
  const auto byte = image.Bytes(address, 1);
  return byte ? (*byte)[0] : kErased;  // what the bootloader finds where the image holds nothing
}

}  // namespace

std::uint32_t SignatureWord(const Image& image) {
  std::uint32_t sum = 0;
  for (std::uint32_t i = 0; i < kSignedVectors; ++i) {
    std::uint32_t word = 0;
    for (std::uint32_t b = 0; b < 4; ++b) word |= std::uint32_t{ByteAt(image, USER_AREA_BASE + 4 * i + b)} << (8 * b);
    sum += word;
  }
  return 0u - sum;  // the word that brings the sum of all eight to zero
}

Image Signed(const Image& image) {
  const std::uint32_t word = SignatureWord(image);
  const std::uint8_t bytes[4] = {static_cast<std::uint8_t>(word), static_cast<std::uint8_t>(word >> 8),
                                 static_cast<std::uint8_t>(word >> 16), static_cast<std::uint8_t>(word >> 24)};
  Image out = image;
  // Replace whatever the image held at the word, as the bootloader does.
  for (Segment& seg : out.segments) {
    for (std::uint32_t i = 0; i < 4; ++i) {
      const std::uint64_t at = std::uint64_t{USER_SIGNATURE_ADDR} + i;
      if (at >= seg.address && at < seg.address + std::uint64_t{seg.bytes.size()})
        seg.bytes[at - seg.address] = bytes[i];
    }
  }
  SegmentBuilder builder;
  for (const Segment& seg : out.segments) builder.Add(seg.address, seg.bytes);
  builder.Add(USER_SIGNATURE_ADDR, bytes);
  out.segments = builder.Take(out.path);
  return out;
}

std::uint8_t Checksum8(std::span<const std::uint8_t> bytes) {
  return std::accumulate(bytes.begin(), bytes.end(), std::uint8_t{0},
                         [](std::uint8_t sum, std::uint8_t b) { return static_cast<std::uint8_t>(sum + b); });
}

}  // namespace kavrion::image
