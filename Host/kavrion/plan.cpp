// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
#include "Host/kavrion/plan.h"

#include <algorithm>
#include <set>

namespace kavrion {

namespace {

// A run of 0xFF this long costs more to send than the SET_MTA that skips it.
constexpr std::size_t kSkipRun = 16;

}  // namespace

// Sorting comes first because the loop compares each sector only with the last run: in ascending
// order, a sector either meets that run or opens a new one. The ranges may overlap, share sectors
// and come in any order.
std::vector<Range> EraseRuns(std::span<const Range> ranges) {
  std::vector<flash::Sector> sectors;
  for (const Range& r : ranges)
    for (const auto& s : flash::SectorsTouching(r.address, r.size)) sectors.push_back(s);
  std::sort(sectors.begin(), sectors.end(), [](const auto& a, const auto& b) { return a.start < b.start; });
  std::vector<Range> runs;
  for (const auto& s : sectors) {
    // The >= also joins sectors that merely touch: 0x0800 to 0x1000 after 0x0000 to 0x0800 gives
    // one run of 0x1000 bytes. A sector collected twice leaves the run's size as it was.
    if (!runs.empty() && runs.back().end() >= s.start) {
      runs.back().size = std::max(runs.back().end(), s.end()) - runs.back().address;
    } else {
      runs.push_back({s.start, s.size});
    }
  }
  return runs;
}

FlashPlan PlanFlash(const image::Image& image) {
  FlashPlan plan;
  std::vector<Range> ranges;
  std::set<std::uint32_t> blocks;
  for (const auto& seg : image.segments) {
    if (seg.bytes.empty()) continue;
    const auto size = static_cast<std::uint32_t>(seg.bytes.size());
    // The range covers the whole segment, not just what is sent: the 0xFF runs left out below are
    // right on the board only because their sectors are erased.
    ranges.push_back({seg.address, size});
    plan.bytes += size;
    // Runs of bytes to send, split where a long run of 0xFF lies.
    std::size_t i = 0;
    while (i < seg.bytes.size()) {
      std::size_t start = i, end = i;
      while (end < seg.bytes.size()) {
        if (seg.bytes[end] != 0xFF) {
          ++end;
          continue;
        }
        // With 10 data bytes, 20 of 0xFF and 5 more data bytes, the scan stops at 10, writes 0 to
        // 10, skips to 30 and then writes 30 to 35. A run of 15 would stay inside one write.
        std::size_t ff = end;
        while (ff < seg.bytes.size() && seg.bytes[ff] == 0xFF) ++ff;
        if (ff - end >= kSkipRun) break;
        end = ff;
      }
      if (end > start)
        plan.writes.push_back({static_cast<std::uint32_t>(seg.address + start),
                               {seg.bytes.begin() + static_cast<std::ptrdiff_t>(start),
                                seg.bytes.begin() + static_cast<std::ptrdiff_t>(end)}});
      while (end < seg.bytes.size() && seg.bytes[end] == 0xFF) ++end;
      i = end;
    }
  }
  // Every block the bootloader programs: those written into, and the vector table's, which gets
  // the signature word.
  for (const auto& w : plan.writes)
    for (std::uint32_t b = w.address / flash::kBlockSize; b <= (w.address + w.bytes.size() - 1) / flash::kBlockSize;
         ++b)
      blocks.insert(b);
  // The set counts a block once however many writes share it, and this one even when no write
  // touches it.
  blocks.insert(flash::kSignatureAddress / flash::kBlockSize);
  plan.erase = EraseRuns(ranges);
  for (const Range& r : plan.erase) plan.pages += r.size / flash::kPageSize;
  plan.blocks = static_cast<std::uint32_t>(blocks.size());
  return plan;
}

std::vector<xcp::Packet> ProgramPackets(std::span<const std::uint8_t> bytes, std::size_t max_cto) {
  std::vector<xcp::Packet> packets;
  // PROGRAM spends one more byte of the packet than PROGRAM_MAX. With max_cto 8, full is 7 and
  // part is 6, so 20 bytes go as 7, 7 and 6. Fewer than full bytes remain after the first loop, so
  // at most one PROGRAM follows.
  const std::size_t full = max_cto - 1, part = max_cto - 2;
  std::size_t at = 0;
  while (bytes.size() - at >= full) {
    packets.push_back(xcp::ProgramMax(bytes.subspan(at, full)));
    at += full;
  }
  while (at < bytes.size()) {
    const std::size_t n = std::min(part, bytes.size() - at);
    packets.push_back(xcp::Program(bytes.subspan(at, n)));
    at += n;
  }
  return packets;
}

std::vector<image::Segment> ChecksumPieces(const image::Image& image, std::uint32_t piece_size) {
  std::vector<image::Segment> pieces;
  for (const auto& seg : image::Signed(image).segments) {
    // Offsets start again at 0 in each segment, so only a segment's last piece can be short: 600
    // bytes with a piece_size of 256 give 256, 256 and 88. piece_size must not be 0, or the loop
    // would not advance.
    for (std::size_t at = 0; at < seg.bytes.size(); at += piece_size) {
      const std::size_t n = std::min<std::size_t>(piece_size, seg.bytes.size() - at);
      pieces.push_back({static_cast<std::uint32_t>(seg.address + at),
                        {seg.bytes.begin() + static_cast<std::ptrdiff_t>(at),
                         seg.bytes.begin() + static_cast<std::ptrdiff_t>(at + n)}});
    }
  }
  return pieces;
}

}  // namespace kavrion
