// The flash driver against the flash model: layout look-ups, block-buffered writing, sector erase,
// the signature checksum and the order that keeps an interrupted update from looking valid.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "Tests/support/chip_fixture.h"
#include "boot.h"
#include "flash.h"
#include "regs_flash.h"

namespace {

using Bytes = std::vector<kvr_int8u>;
using Op = chip::FlashInterface::Op;

// The signature word lies at offset 0xC0 of the first user block, 0x08002800 to 0x080029FF, which
// the tests call the boot block.
constexpr kvr_addr kUser = 0x08002800, kSignature = 0x080028C0;

// Successive bytes differ by 7 modulo 256, so a shifted or swapped byte shows up; the sequence
// repeats after 256 bytes. Two different seeds give different bytes at every offset.
Bytes Pattern(std::size_t n, kvr_int8u seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; i++) b[i] = static_cast<kvr_int8u>(seed + 7 * i);
  return b;
}

class FlashDriver : public kvr::test::BoardTest {
 protected:
  FlashDriver() {
    TimerInit();
    FlashInit();
  }
  chip::FlashInterface& model() { return mcu.flash_interface(); }
  kvr_bool Write(kvr_addr addr, Bytes data) {
    return FlashWrite(addr, static_cast<kvr_int32u>(data.size()), data.data());
  }
  // Reaches the flash array directly, past the driver and its buffers, so a test sees what is
  // really programmed and not what is still pending. The address must be at least 0x08000000.
  std::uint8_t& Cell(kvr_addr addr) { return mcu.flash()[addr - 0x08000000]; }
  Bytes Flash(kvr_addr addr, std::size_t n) {
    const auto s = mcu.flash().subspan(addr - 0x08000000, n);
    return Bytes(s.begin(), s.end());
  }
  // Stores the word low byte first and simply overwrites the cells, so it can turn 0 bits back
  // into 1 without an erase.
  void PutWord(kvr_addr addr, std::uint32_t w) {
    for (int i = 0; i < 4; i++) Cell(addr + i) = static_cast<std::uint8_t>(w >> (8 * i));
  }
  // The 512-byte blocks that programming touched, in the order it first touched them.
  std::vector<kvr_addr> ProgrammedBlocks() {
    // Clearing the low nine bits gives the block start, for example 0x080029FE becomes 0x08002800.
    // Page erases are skipped, and a block that is programmed again later keeps its first place in
    // the list.
    std::vector<kvr_addr> blocks;
    for (const auto& t : model().touches()) {
      const kvr_addr block = t.addr & ~0x1FFu;
      if (t.op == Op::kProgram && std::find(blocks.begin(), blocks.end(), block) == blocks.end()) {
        blocks.push_back(block);
      }
    }
    return blocks;
  }
  bool Locked() { return (mcu.Peek((FLASH + FLASH_CR).addr) & FLASH_CR_LOCK) != 0; }
};

TEST_F(FlashDriver, EraseCoversTheWholeSectorsThatTheRangeTouches) {
  struct Case {
    kvr_addr addr;
    kvr_int32u len;
    kvr_bool result;
    kvr_addr first_page;
    unsigned pages;
  };
  // The page count follows from whole sectors of 2 KB pages. 0x08007F00 + 0x200 ends at
  // 0x080080FF, so it takes the single page of sector 15 and all 16 of sector 16, 17 in total. The
  // full user area is 0x3D800 / 0x800 = 123 pages.
  const Case cases[] = {
      {0x08002800, 1, KVR_TRUE, 0x08002800, 1},   // sector 5, the first
      {0x08007FFF, 1, KVR_TRUE, 0x08007800, 1},   // sector 15, the last 2 KB one
      {0x08008000, 1, KVR_TRUE, 0x08008000, 16},  // sector 16, the first 32 KB one
      {0x08008100, 16, KVR_TRUE, 0x08008000, 16},
      {0x08007F00, 0x200, KVR_TRUE, 0x08007800, 17},
      {0x0803FFFF, 1, KVR_TRUE, 0x08038000, 16},  // sector 22, the last
      {0x08002800, 0x3D800, KVR_TRUE, 0x08002800, 123},
      {0x080027FF, 1, KVR_FALSE, 0, 0},  // the bootloader's last byte
      {0x08002700, 0x200, KVR_FALSE, 0, 0},
      {0x08040000, 1, KVR_FALSE, 0, 0},
      {0x0803FFFF, 2, KVR_FALSE, 0, 0},
      {0x08002800, 0, KVR_FALSE, 0, 0},
      {0xFFFFFFFF, 2, KVR_FALSE, 0, 0},  // wraps past the end of the address space
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.addr << " + " << c.len);
    model().ClearRecord();
    EXPECT_EQ(FlashErase(c.addr, c.len), c.result);
    const auto& t = model().touches();
    // Must stop the test on a mismatch, because the loop below indexes the record up to the
    // expected count. For a refused range that count is 0: no page may be touched.
    ASSERT_EQ(t.size(), c.pages);
    for (unsigned i = 0; i < c.pages; i++) {
      EXPECT_EQ(t[i].op, Op::kPageErase);
      EXPECT_EQ(t[i].addr, c.first_page + i * 0x800u) << "pages in ascending order";
    }
    EXPECT_EQ(model().counts().unlocks, c.result == KVR_TRUE ? 1u : 0u) << "a refused range is not even unlocked";
    EXPECT_TRUE(Locked());
  }
}

TEST_F(FlashDriver, EraseFailingOnTheThirdPage_LeavesTwoPagesErasedAndRelocks) {
  // Puts a zero into the first byte of each of the sector's 16 pages, so that an erased page can
  // be told from an untouched one.
  for (kvr_addr page = 0x08008000; page < 0x08010000; page += 0x800) Cell(page) = 0x00;
  model().FailNthErase(3);
  EXPECT_EQ(FlashErase(0x08008000, 1), KVR_FALSE);
  EXPECT_EQ(Cell(0x08008000), 0xFF);
  EXPECT_EQ(Cell(0x08008800), 0xFF);
  EXPECT_EQ(Cell(0x08009000), 0x00) << "the failed page";
  EXPECT_EQ(Cell(0x08009800), 0x00) << "not attempted";
  EXPECT_EQ(model().touches().size(), 3u);
  EXPECT_TRUE(Locked());
}

TEST_F(FlashDriver, WriteAcceptsExactlyTheUserArea) {
  struct Case {
    kvr_addr addr;
    kvr_int32u len;
    kvr_bool result;
  };
  // The last case wraps: 0x08002800 + 0xFFFFFFFF is 0x080027FF in 32 bits, so a check of the end
  // address alone would let it through. The data array has two bytes, so such a length has to be
  // refused before any data is read.
  const Case cases[] = {
      {0x0803FFFF, 1, KVR_TRUE},  {0x08002800, 1, KVR_TRUE},  {0x0803FFFF, 2, KVR_FALSE},
      {0x080027FF, 2, KVR_FALSE}, {0x080027FF, 1, KVR_FALSE}, {0x08040000, 1, KVR_FALSE},
      {0x08002800, 0, KVR_FALSE}, {0xFFFFFFFF, 2, KVR_FALSE}, {0x08002800, 0xFFFFFFFF, KVR_FALSE},
  };
  kvr_int8u data[2] = {0x5A, 0xA5};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.addr << " + " << c.len);
    // Drops whatever the previous case left in the buffers, so that FlashDone programs this case's
    // block alone.
    FlashInit();
    model().ClearRecord();
    EXPECT_EQ(FlashWrite(c.addr, c.len, data), c.result);
    EXPECT_EQ(FlashDone(), KVR_TRUE);
    if (c.result == KVR_TRUE) {
      EXPECT_EQ(Cell(c.addr), 0x5A);
      EXPECT_EQ(ProgrammedBlocks(), std::vector<kvr_addr>{c.addr & ~0x1FFu});
    } else {
      EXPECT_TRUE(model().touches().empty()) << "a refused write leaves the buffers as they were";
    }
  }
}

// The write starts two bytes before the boot block ends at 0x08002A00, so 1 and 2 go into the boot
// block and 3 and 4 into the next one.
TEST_F(FlashDriver, WriteAcrossTheBootBlockEnd_SplitsAndDoneProgramsTheSignatureWordLast) {
  ASSERT_EQ(Write(0x080029FE, {1, 2, 3, 4}), KVR_TRUE);
  EXPECT_TRUE(model().touches().empty()) << "nothing is programmed before the end";
  EXPECT_EQ(FlashDone(), KVR_TRUE);
  EXPECT_EQ(Flash(0x080029FC, 8), (Bytes{0xFF, 0xFF, 1, 2, 3, 4, 0xFF, 0xFF}));
  const auto& t = model().touches();
  ASSERT_EQ(t.size(), 512u) << "two blocks of 256 half-words";
  EXPECT_EQ(ProgrammedBlocks(), (std::vector<kvr_addr>{0x08002A00, kUser})) << "the general block first";
  // Entries 0 to 255 are the general block and 256 to 511 the boot block. The signature's two
  // half-words are taken out of their place at offset 0xC0 and come at the very end, even though
  // they are still erased here.
  EXPECT_EQ(t[510].addr, kSignature);
  EXPECT_EQ(t[511].addr, kSignature + 2);
}

TEST_F(FlashDriver, BlocksAreProgrammedWhenTheWritesMoveOnAndNoBufferedByteIsLost) {
  struct Step {
    kvr_addr addr;
    std::size_t len;
  };
  struct Case {
    const char* name;
    std::vector<Step> writes;
    std::vector<kvr_addr> programmed_before_done;
  };
  // The boot block has a buffer of its own, and all other blocks share one, which is programmed
  // when a write needs it for a different block. So 0x080029F0 + 32 spills 16 bytes into block
  // 0x08002A00: this pushes out a waiting 0x08003000, but joins a waiting 0x08002A00. The write at
  // 0x08004100 ends at 0x0800443F, so its third block, 0x08004400, stays buffered.
  const Case cases[] = {
      {"inside one block", {{0x08003000, 10}, {0x08003100, 10}}, {}},
      {"on to another block", {{0x08003000, 10}, {0x08003200, 10}}, {0x08003000}},
      {"boot block then another", {{0x08002800, 10}, {0x08003000, 10}}, {}},
      {"back and forth around the boot block", {{0x08003000, 4}, {0x08002900, 4}, {0x08003400, 4}}, {0x08003000}},
      {"out of the boot block while another block waits", {{0x08003000, 4}, {0x080029F0, 32}}, {0x08003000}},
      {"out of the boot block into the waiting block", {{0x08002A40, 4}, {0x080029F0, 32}}, {}},
      {"one write over three blocks", {{0x08004100, 0x340}}, {0x08004000, 0x08004200}},
  };
  kvr_int8u seed = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Covers 0x08002800 to 0x080047FF, which holds every block the cases write. Blocks are reused
    // between cases, and programmed cells must be erased before they can take new data.
    ASSERT_EQ(FlashErase(0x08002800, 0x2000), KVR_TRUE);
    FlashInit();
    model().ClearRecord();
    std::vector<std::pair<Step, Bytes>> written;
    for (const Step& s : c.writes) {
      written.emplace_back(s, Pattern(s.len, seed++));
      ASSERT_EQ(Write(s.addr, written.back().second), KVR_TRUE);
    }
    EXPECT_EQ(ProgrammedBlocks(), c.programmed_before_done);
    ASSERT_EQ(FlashDone(), KVR_TRUE);
    for (const auto& [s, data] : written) EXPECT_EQ(Flash(s.addr, s.len), data) << std::hex << s.addr;
  }
}

// A block is programmed whole, so the buffer has to start as a copy of the flash. If it started as
// 0xFF instead, the half-words at 0x08004000 would be programmed with 0xFFFF over zeros, which the
// model does not accept.
TEST_F(FlashDriver, FirstWriteIntoABlockKeepsTheBytesAlreadyInFlash) {
  PutWord(0x08004000, 0);  // only 0x0000 may be programmed over programmed cells
  ASSERT_EQ(Write(0x08004010, {0xAB, 0xCD}), KVR_TRUE);
  ASSERT_EQ(FlashDone(), KVR_TRUE);
  EXPECT_EQ(Flash(0x08004000, 4), Bytes(4, 0x00));
  EXPECT_EQ(Flash(0x0800400E, 6), (Bytes{0xFF, 0xFF, 0xAB, 0xCD, 0xFF, 0xFF}));
}

TEST_F(FlashDriver, DoneProgramsNothingWhenNothingIsBuffered) {
  struct Case {
    const char* name;
    bool write_then_init;
  };
  for (const Case c : {Case{"buffers never used", false}, Case{"pending bytes dropped by init", true}}) {
    SCOPED_TRACE(c.name);
    if (c.write_then_init) {
      ASSERT_EQ(Write(kUser, {1, 2, 3}), KVR_TRUE);
      ASSERT_EQ(Write(0x08003000, {4}), KVR_TRUE);
      FlashInit();
    }
    // With no boot block buffered there is nothing to sign: the call succeeds and must not fill
    // the buffer, or the FlashDone below would program it.
    EXPECT_EQ(FlashWriteChecksum(), KVR_TRUE);
    EXPECT_EQ(FlashDone(), KVR_TRUE);
    EXPECT_TRUE(model().touches().empty());
    EXPECT_EQ(model().counts().unlocks, 0u) << "not even unlocked";
  }
}

// A write that ends exactly on the block boundary must not open the next block: 512 bytes make 256
// half-words, and none fall at 0x08002A00.
TEST_F(FlashDriver, WholeBootBlockThenDoneProgramsExactlyThatBlock) {
  const Bytes block = Pattern(512, 3);
  ASSERT_EQ(Write(kUser, block), KVR_TRUE);
  ASSERT_EQ(FlashDone(), KVR_TRUE);
  EXPECT_EQ(model().counts().programs, 256u);
  EXPECT_EQ(ProgrammedBlocks(), std::vector<kvr_addr>{kUser});
  EXPECT_EQ(Flash(kUser, 512), block);
}

TEST_F(FlashDriver, ProgrammingFailureOnASwitch_RefusesTheWriteAndRelocks) {
  ASSERT_EQ(Write(0x08003000, {1}), KVR_TRUE);
  // Armed after the first write, which only buffers. The second write needs the buffer for another
  // block, so it programs block 0x08003000 first and meets the failure at the fifth half-word;
  // four have succeeded by then.
  model().FailNthProgram(5);
  EXPECT_EQ(Write(0x08003200, {2}), KVR_FALSE);
  EXPECT_EQ(model().counts().programs, 4u) << "the words after the failure are not attempted";
  EXPECT_TRUE(Locked());
}

// The vectors are 1 to 7, stored low byte first. Their sum is 28, or 0x1C, and its two's
// complement is 0xFFFFFFE4, which brings the total of all eight words to 0.
TEST_F(FlashDriver, ChecksumIsTheTwosComplementOfTheFirstSevenVectors) {
  Bytes vectors;
  for (std::uint32_t w = 1; w <= 7; w++)
    for (int i = 0; i < 4; i++) vectors.push_back(static_cast<kvr_int8u>(w >> (8 * i)));
  ASSERT_EQ(Write(kUser, vectors), KVR_TRUE);
  EXPECT_EQ(FlashWriteChecksum(), KVR_TRUE);
  EXPECT_TRUE(model().touches().empty()) << "the checksum goes into the buffer only";
  // Verification reads the flash and not the buffer, so it still sees erased words until FlashDone
  // has run.
  EXPECT_EQ(FlashVerifyChecksum(), KVR_FALSE);
  ASSERT_EQ(FlashDone(), KVR_TRUE);
  EXPECT_EQ(mcu.Peek(kSignature), 0xFFFFFFE4u);
  EXPECT_EQ(FlashVerifyChecksum(), KVR_TRUE);
}

TEST_F(FlashDriver, VerifyChecksumSumsTheSevenVectorsAndTheSignatureWordInFlash) {
  struct Case {
    const char* name;
    std::uint32_t vectors, signature;  // every vector word gets the same value
    kvr_bool valid;
  };
  // Valid means that the eight words add up to 0 modulo 2^32. Erased words give 8 * 0xFFFFFFFF =
  // 0xFFFFFFF8. In the balanced case 7 * 0x08002901 is 0x38011F07, and the signature 0xC7FEE0F9
  // completes it to 0.
  const Case cases[] = {
      {"erased: the sum is 0xFFFFFFF8", 0xFFFFFFFF, 0xFFFFFFFF, KVR_FALSE},
      {"all eight words zero", 0, 0, KVR_TRUE},
      {"balanced", 0x08002901, 0u - 7u * 0x08002901u, KVR_TRUE},
      {"off by one", 0x08002901, 0u - 7u * 0x08002901u + 1u, KVR_FALSE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int i = 0; i < 7; i++) PutWord(kUser + 4 * i, c.vectors);
    PutWord(kSignature, c.signature);
    // If this word were summed too, it would shift the total by 0x12345678 and the two valid cases
    // would fail.
    PutWord(kUser + 0x1C, 0x12345678);  // vector 7 is not covered
    EXPECT_EQ(FlashVerifyChecksum(), c.valid);
  }
}

// A programming end that fails at any word leaves no valid signature: the general block and the
// rest of the boot block go first, the signature word last.
TEST_F(FlashDriver, DoneFailingAtAnyWord_LeavesNoValidSignature) {
  struct Case {
    const char* name;
    unsigned failing_half_word;  // 0: none
    kvr_bool done;
  };
  // Half-words are numbered from 1 in the order FlashDone programs them: 1 to 256 are the general
  // block, 257 to 510 the boot block without its signature, 511 and 512 the signature.
  const Case cases[] = {
      {"first of the general block", 1, KVR_FALSE},
      {"last of the general block", 256, KVR_FALSE},
      {"first of the boot block", 257, KVR_FALSE},
      {"last before the signature", 510, KVR_FALSE},
      {"low half of the signature", 511, KVR_FALSE},
      {"high half of the signature", 512, KVR_FALSE},
      {"no failure", 0, KVR_TRUE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One 2 KB sector holds both blocks. Erasing it also removes the signature bytes of the
    // previous case, which could otherwise affect this one's verdict.
    ASSERT_EQ(FlashErase(kUser, 0x800), KVR_TRUE);
    FlashInit();
    // 0x220 bytes are the 512 of the boot block plus 32 of the next. The pattern also runs over
    // the signature's place, and FlashWriteChecksum then replaces it in the buffer.
    ASSERT_EQ(Write(kUser, Pattern(0x220, 9)), KVR_TRUE);  // boot block and the start of the next
    ASSERT_EQ(FlashWriteChecksum(), KVR_TRUE);
    model().FailNthProgram(c.failing_half_word);
    EXPECT_EQ(FlashDone(), c.done);
    // The two results must agree: the signature verifies exactly when FlashDone reported success.
    EXPECT_EQ(FlashVerifyChecksum(), c.done);
  }
}

}  // namespace
