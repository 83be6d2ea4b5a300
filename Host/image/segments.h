// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// Gathers the pieces a reader finds, in any order, into an image's sorted, non-overlapping segments.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "Host/image/image.h"

namespace kavrion::image {

class SegmentBuilder {
 public:
  // Addresses are 64-bit so that a piece running past 4 GB can be refused rather than wrapped.
  void Add(std::uint64_t address, std::span<const std::uint8_t> bytes);
  // Adjacent pieces join; a byte given twice must have the same value both times.
  std::vector<Segment> Take(const std::string& path);

 private:
  struct Piece {
    std::uint64_t address;
    std::vector<std::uint8_t> bytes;
  };
  std::vector<Piece> pieces_;
};

}  // namespace kavrion::image
