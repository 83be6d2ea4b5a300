// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// A small application image in memory, laid out as the bootloader wants it, for tests to spoil.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "Host/image/image.h"

namespace kavrion::image::test {

inline constexpr std::uint32_t kUserBase = 0x08002800, kSignature = 0x080028C0, kCode = 0x08002900;

inline void PutWord(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t word) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(word >> (8 * i));
}

// Stack at the top of SRAM, reset handler at 0x08002900 (Thumb), every other vector at 0x08002908.
inline Image App() {
  std::vector<std::uint8_t> vectors(0xC0);
  PutWord(vectors, 0, 0x20008000);
  PutWord(vectors, 4, kCode | 1);
  for (std::size_t at = 8; at < vectors.size(); at += 4) PutWord(vectors, at, (kCode + 8) | 1);
  const std::vector<std::uint8_t> code = {0xFE, 0xE7, 0x00, 0xBF, 0x00, 0xBF, 0x00, 0xBF, 0xFE, 0xE7};
  Image image;
  image.segments = {{kUserBase, vectors}, {kCode, code}};
  image.format = Format::IntelHex;
  image.path = "app.hex";
  return image;
}

// The image with bytes added (kept sorted; the tests add only where App() holds nothing).
inline Image With(Image image, std::uint32_t address, std::vector<std::uint8_t> bytes) {
  image.segments.push_back({address, std::move(bytes)});
  std::sort(image.segments.begin(), image.segments.end(),
            [](const Segment& a, const Segment& b) { return a.address < b.address; });
  return image;
}

}  // namespace kavrion::image::test
