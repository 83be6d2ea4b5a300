// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// How an image becomes erase runs and packets.
#include "Host/kavrion/plan.h"

#include <gtest/gtest.h>

#include <vector>

namespace kavrion {
namespace {

using Bytes = std::vector<std::uint8_t>;

image::Image ImageOf(std::vector<image::Segment> segments) {
  image::Image image;
  image.segments = std::move(segments);
  return image;
}

// The table walks the edges of the sector map. Pages are 0x800 bytes below 0x08008000 and sectors
// 0x8000 from there on, so 0x200 bytes at 0x08007F00 end at 0x08008100 and touch one of each. A
// range that begins too low, runs past the last flash byte at 0x0803FFFF or has no bytes gives an
// empty list, not a clipped one.
TEST(Sectors, SmallPagesBelow0x08008000AndLargeSectorsAbove) {
  const struct {
    std::uint32_t address, size;
    std::vector<flash::Sector> sectors;
  } cases[] = {
      {0x08002800, 1, {{0x08002800, 0x800}}},
      {0x08007F00, 0x200, {{0x08007800, 0x800}, {0x08008000, 0x8000}}},
      {0x08008100, 16, {{0x08008000, 0x8000}}},
      {0x0803FFFF, 1, {{0x08038000, 0x8000}}},
      {0x08002700, 0x200, {}},  // starts in the bootloader
      {0x0803FFFF, 2, {}},      // runs past the flash
      {0x08002800, 0, {}},
  };
  for (const auto& c : cases) {
    const auto got = flash::SectorsTouching(c.address, c.size);
    // The sizes must match before the loop, which indexes both lists by got's length.
    ASSERT_EQ(got.size(), c.sectors.size()) << std::hex << c.address;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].start, c.sectors[i].start);
      EXPECT_EQ(got[i].size, c.sectors[i].size);
    }
  }
}

// PROGRAM_MAX spends one byte on its command and carries exactly max_cto - 1 data bytes; PROGRAM
// also spends one on a count. With a max CTO of 8, 20 bytes go as 7, 7 and 6. What remains after
// the full packets is at most max_cto - 2 bytes, so one PROGRAM holds it.
TEST(ProgramPackets, ProgramMaxWhereAWholePacketFitsProgramForTheRest) {
  const struct {
    std::size_t bytes, max_cto;
    std::vector<std::size_t> program_max, program;  // data bytes of each packet kind, in order
  } cases[] = {
      {63, 64, {63}, {}},      {62, 64, {}, {62}},   {64, 64, {63}, {1}},
      {126, 64, {63, 63}, {}}, {20, 8, {7, 7}, {6}}, {6, 8, {}, {6}},
  };
  for (const auto& c : cases) {
    Bytes data(c.bytes);
    // Each byte holds its own index, so a dropped, repeated or swapped piece shows when sent is
    // compared with data.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i);
    std::vector<std::size_t> max, part;
    Bytes sent;
    for (const auto& p : ProgramPackets(data, c.max_cto)) {
      ASSERT_LE(p.size(), c.max_cto);
      if (p[0] == xcp::kProgramMax) {
        max.push_back(p.size() - 1);
        sent.insert(sent.end(), p.begin() + 1, p.end());
      } else {
        ASSERT_EQ(p[0], xcp::kProgram);
        // The count byte must agree with the packet's real length, less the command and the count
        // itself.
        ASSERT_EQ(p[1], p.size() - 2);
        part.push_back(p.size() - 2);
        sent.insert(sent.end(), p.begin() + 2, p.end());
      }
    }
    EXPECT_EQ(max, c.program_max) << c.bytes << " bytes, max CTO " << c.max_cto;
    EXPECT_EQ(part, c.program) << c.bytes << " bytes, max CTO " << c.max_cto;
    EXPECT_EQ(sent, data);
  }
}

// The second segment is 10 + 15 + 5 + 16 + 1 = 47 bytes. The run of 15 erased bytes stays inside a
// write of 30, while the run of 16 splits the writes, so the next one starts at offset 46.
TEST(PlanFlash, LongRunsOfErasedBytesAreNotSent) {
  Bytes second(10, 0x33);
  second.insert(second.end(), 15, 0xFF);  // too short to skip
  second.insert(second.end(), 5, 0x44);
  second.insert(second.end(), 16, 0xFF);  // skipped
  second.push_back(0x55);
  const auto plan = PlanFlash(ImageOf({{0x08002800, Bytes(0xC0, 0x11)}, {0x08003000, second}}));
  ASSERT_EQ(plan.writes.size(), 3u);
  EXPECT_EQ(plan.writes[1].address, 0x08003000u);
  EXPECT_EQ(plan.writes[1].bytes.size(), 30u);
  EXPECT_EQ(plan.writes[2].address, 0x08003000u + 46);
  EXPECT_EQ(plan.writes[2].bytes, Bytes{0x55});
  // The total counts the image's bytes, the 16 skipped ones among them: 192 + 47.
  EXPECT_EQ(plan.bytes, 0xC0u + second.size());
}

TEST(PlanFlash, TheVectorTablesSectorIsErasedFirstAndSectorsMerge) {
  const auto plan = PlanFlash(ImageOf({{0x08002800, Bytes(0x900, 0x01)},  // two pages
                                       {0x08008000, Bytes(4, 0x02)},      // a 32 KB sector
                                       {0x08010000, Bytes(4, 0x03)},      // the next one
                                       {0x08038000, Bytes(4, 0x04)}}));
  // 0x900 bytes from 0x08002800 reach into a second page, hence 0x1000. The sectors at 0x08008000
  // and 0x08010000 adjoin and become one run; the one at 0x08038000 stands apart.
  EXPECT_EQ(plan.erase, (std::vector<Range>{{0x08002800, 0x1000}, {0x08008000, 0x10000}, {0x08038000, 0x8000}}));
  // Pages are counted in units of 2 KB whatever the sector size: 64 KB makes 32 and 32 KB makes
  // 16.
  EXPECT_EQ(plan.pages, 2u + 32 + 16);
  // The bootloader programs each block it is given bytes for: 5 at the start, and one per sector above.
  EXPECT_EQ(plan.blocks, 5u + 3);
}

// The table ends at 0x080028C0 and the signature word takes the next 4 bytes, though the image
// given here has no segment for it.
TEST(PlanFlash, ChecksumPiecesCoverTheSignatureWordAndKeepGaps) {
  Bytes table(0xC0, 0);
  const auto image = ImageOf({{0x08002800, table}, {0x08003000, Bytes(600, 0x07)}});
  const auto pieces = ChecksumPieces(image, 256);
  std::uint64_t covered = 0;
  bool signature = false;
  for (const auto& p : pieces) {
    EXPECT_LE(p.bytes.size(), 256u);
    covered += p.bytes.size();
    if (p.address <= flash::kSignatureAddress && flash::kSignatureAddress + 4 <= p.address + p.bytes.size())
      signature = true;
    // The bytes from 0x080028C4 to 0x08003000 belong to no segment, so a piece that starts before
    // the gap must also end before it.
    EXPECT_FALSE(p.address < 0x08003000 && p.address + p.bytes.size() > 0x080028C4) << "a piece spans the gap";
  }
  EXPECT_TRUE(signature);
  // 196 bytes with the signature word and 600 of program: the pieces' sizes add up to the signed
  // image.
  EXPECT_EQ(covered, 0xC4u + 600);
}

}  // namespace
}  // namespace kavrion
