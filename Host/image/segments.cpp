// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
#include "Host/image/segments.h"

#include <algorithm>

#include <fmt/core.h>

namespace kavrion::image {

namespace {
// Collects runs of bytes with their addresses and turns them into sorted segments. Add only
// appends, or extends the last piece when the new bytes follow it directly. Sorting, joining and
// the check for conflicting bytes wait for Take, which empties the builder once it succeeds.
constexpr std::uint64_t kAddressSpace = 1ull << 32;
}

void SegmentBuilder::Add(std::uint64_t address, std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return;
  if (!pieces_.empty()) {
    Piece& last = pieces_.back();
    if (last.address + last.bytes.size() == address) {  // the usual case: records in order
      last.bytes.insert(last.bytes.end(), bytes.begin(), bytes.end());
      return;
    }
  }
  pieces_.push_back({address, {bytes.begin(), bytes.end()}});
}

std::vector<Segment> SegmentBuilder::Take(const std::string& path) {
  std::stable_sort(pieces_.begin(), pieces_.end(),
                   [](const Piece& a, const Piece& b) { return a.address < b.address; });
  std::vector<Segment> out;
  std::uint64_t end = 0;  // one past the last byte of out.back()
  for (Piece& piece : pieces_) {
    const std::uint64_t piece_end = piece.address + piece.bytes.size();
    if (piece_end > kAddressSpace)
      throw Error(fmt::format("{}: data at 0x{:X}-0x{:X} runs past the 32-bit address space", path, piece.address,
                              piece_end - 1));
    // A gap starts a new segment. The cast loses nothing: pieces are never empty and this one ends
    // within 4 GB, so its address fits 32 bits.
    if (out.empty() || piece.address > end) {
      out.push_back({static_cast<std::uint32_t>(piece.address), std::move(piece.bytes)});
      end = piece_end;
      continue;
    }
    // Touches or overlaps the segment before it.
    Segment& seg = out.back();
    // The sort puts piece.address between seg.address and end, so neither subtraction wraps. With
    // a segment at 0x100-0x10F and 8 bytes at 0x10C, overlap is 4 and at is 12; a piece that only
    // touches has overlap 0.
    const std::size_t overlap = static_cast<std::size_t>(std::min(end, piece_end) - piece.address);
    const std::size_t at = static_cast<std::size_t>(piece.address - seg.address);
    for (std::size_t i = 0; i < overlap; ++i) {
      if (seg.bytes[at + i] != piece.bytes[i])
        throw Error(fmt::format("{}: 0x{:08X} is given twice, as 0x{:02X} and as 0x{:02X}", path, piece.address + i,
                                seg.bytes[at + i], piece.bytes[i]));
    }
    if (piece_end > end) {
      seg.bytes.insert(seg.bytes.end(), piece.bytes.begin() + static_cast<std::ptrdiff_t>(overlap), piece.bytes.end());
      end = piece_end;
    }
  }
  pieces_.clear();
  return out;
}

}  // namespace kavrion::image
