// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// How an image becomes bootloader commands: what to erase, what to send in which packets, what to
// checksum. Pure functions of the image and the link's packet size.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "Host/image/image.h"
#include "Host/kavrion/flash_map.h"
#include "Host/kavrion/xcp.h"

namespace kavrion {

struct Range {
  std::uint32_t address;
  std::uint32_t size;
  std::uint32_t end() const { return address + size; }
  bool operator==(const Range&) const = default;
};

struct FlashPlan {
  // Contiguous runs of whole sectors, ascending: the first holds the vector table.
  std::vector<Range> erase;
  // What is sent: the image's bytes without the runs of 0xFF that an erased sector already holds.
  std::vector<image::Segment> writes;
  std::uint32_t pages = 0;   // 2 KB pages erased
  std::uint32_t blocks = 0;  // 512-byte blocks the bootloader programs
  std::uint64_t bytes = 0;   // bytes of the image
};

FlashPlan PlanFlash(const image::Image& image);

// PROGRAM_MAX wherever a whole packet of max_cto - 1 bytes fits, PROGRAM for the rest.
std::vector<xcp::Packet> ProgramPackets(std::span<const std::uint8_t> bytes, std::size_t max_cto);

// The image's bytes (with the signature word the bootloader adds) cut into pieces for
// BUILD_CHECKSUM, none crossing a gap.
std::vector<image::Segment> ChecksumPieces(const image::Image& image, std::uint32_t piece_size);

// The sectors a range touches, merged into runs; empty when the range leaves the user area.
std::vector<Range> EraseRuns(std::span<const Range> ranges);

}  // namespace kavrion
