// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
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
#include "MemoryMap/memory_map.h"

namespace {

using Bytes = std::vector<kvr_int8u>;
using Op = chip::FlashInterface::Op;

constexpr kvr_addr kUser = USER_AREA_BASE, kSignature = USER_SIGNATURE_ADDR;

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
  std::uint8_t& Cell(kvr_addr addr) { return mcu.flash()[addr - 0x08000000]; }
  Bytes Flash(kvr_addr addr, std::size_t n) {
    const auto s = mcu.flash().subspan(addr - 0x08000000, n);
    return Bytes(s.begin(), s.end());
  }
  void PutWord(kvr_addr addr, std::uint32_t w) {
    for (int i = 0; i < 4; i++) Cell(addr + i) = static_cast<std::uint8_t>(w >> (8 * i));
  }
  // The 512-byte blocks that programming touched, in the order it first touched them.
  std::vector<kvr_addr> ProgrammedBlocks() {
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
  // Writes in packets of up to 61 bytes, as a host sends them.
  kvr_bool WriteInPackets(kvr_addr addr, const Bytes& data) {
    for (std::size_t off = 0; off < data.size(); off += 61) {
      const Bytes packet(data.begin() + off, data.begin() + std::min(data.size(), off + 61));
      if (Write(addr + off, packet) == KVR_FALSE) return KVR_FALSE;
    }
    return KVR_TRUE;
  }
  // The end of a programming sequence, as NvmDone runs it.
  kvr_bool End() {
    FlashWriteChecksum();
    return FlashDone();
  }
};

TEST_F(FlashDriver, EraseCoversTheWholeSectorsThatTheRangeTouches) {
  struct Case {
    kvr_addr addr;
    kvr_int32u len;
    kvr_bool result;
    kvr_addr first_page;
    unsigned pages;
  };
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
      {0xFFFFFFFF, 2, KVR_FALSE, 0, 0},           // wraps past the end of the address space
      {0x08038000, 0xFFFCB000, KVR_FALSE, 0, 0},  // wraps round to end in the user area, before its start
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.addr << " + " << c.len);
    // A signed image with something in the range's first page, and a run that has not changed it yet.
    for (int i = 0; i < 7; i++) PutWord(kUser + 4 * i, 0x08002901);
    PutWord(kSignature, 0u - 7u * 0x08002901u);
    if (c.result == KVR_TRUE) Cell(c.first_page + 0x100) = 0x00;
    FlashInit();
    model().ClearRecord();
    EXPECT_EQ(FlashErase(c.addr, c.len), c.result);
    // Any erase zeroes the signature word first, half-word by half-word.
    const unsigned zeroing = c.result == KVR_TRUE ? 2 : 0;
    const auto& t = model().touches();
    ASSERT_EQ(t.size(), zeroing + c.pages);
    for (unsigned i = 0; i < zeroing; i++) {
      EXPECT_EQ(t[i].op, Op::kProgram);
      EXPECT_EQ(t[i].addr, 0x080028C0u + 2 * i);
    }
    for (unsigned i = 0; i < c.pages; i++) {
      EXPECT_EQ(t[zeroing + i].op, Op::kPageErase);
      EXPECT_EQ(t[zeroing + i].addr, c.first_page + i * 0x800u) << "pages in ascending order";
    }
    EXPECT_EQ(model().counts().unlocks, c.result == KVR_TRUE ? 1u : 0u) << "a refused range is not even unlocked";
    EXPECT_TRUE(Locked());
  }
}

TEST_F(FlashDriver, EraseFailingOnTheThirdPage_LeavesTwoPagesErasedAndRelocks) {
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
  const Case cases[] = {
      {0x0803FFFF, 1, KVR_TRUE},  {0x08002800, 1, KVR_TRUE},  {0x0803FFFF, 2, KVR_FALSE},
      {0x080027FF, 2, KVR_FALSE}, {0x080027FF, 1, KVR_FALSE}, {0x08040000, 1, KVR_FALSE},
      {0x08002800, 0, KVR_FALSE}, {0xFFFFFFFF, 2, KVR_FALSE}, {0x08002800, 0xFFFFFFFF, KVR_FALSE},
  };
  kvr_int8u data[2] = {0x5A, 0xA5};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.addr << " + " << c.len);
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

TEST_F(FlashDriver, WriteAcrossTheBootBlockEnd_SplitsAndDoneProgramsTheSignatureWordLast) {
  ASSERT_EQ(Write(0x080029FE, {1, 2, 3, 4}), KVR_TRUE);
  EXPECT_TRUE(model().touches().empty()) << "nothing is programmed before the end";
  EXPECT_EQ(FlashDone(), KVR_TRUE);
  EXPECT_EQ(Flash(0x080029FC, 8), (Bytes{0xFF, 0xFF, 1, 2, 3, 4, 0xFF, 0xFF}));
  const auto& t = model().touches();
  ASSERT_EQ(t.size(), 512u) << "two blocks of 256 half-words";
  EXPECT_EQ(ProgrammedBlocks(), (std::vector<kvr_addr>{0x08002A00, kUser})) << "the general block first";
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
    FlashWriteChecksum();
    EXPECT_EQ(FlashDone(), KVR_TRUE);
    EXPECT_TRUE(model().touches().empty());
    EXPECT_EQ(model().counts().unlocks, 0u) << "not even unlocked";
  }
}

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
  model().FailNthProgram(5);
  EXPECT_EQ(Write(0x08003200, {2}), KVR_FALSE);
  EXPECT_EQ(model().counts().programs, 4u) << "the words after the failure are not attempted";
  EXPECT_TRUE(Locked());
}

TEST_F(FlashDriver, ChecksumIsTheTwosComplementOfTheFirstSevenVectors) {
  Bytes vectors;
  for (std::uint32_t w = 1; w <= 7; w++)
    for (int i = 0; i < 4; i++) vectors.push_back(static_cast<kvr_int8u>(w >> (8 * i)));
  ASSERT_EQ(Write(kUser, vectors), KVR_TRUE);
  FlashWriteChecksum();
  EXPECT_TRUE(model().touches().empty()) << "the checksum goes into the buffer only";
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
    ASSERT_EQ(FlashErase(kUser, 0x800), KVR_TRUE);
    FlashInit();
    ASSERT_EQ(Write(kUser, Pattern(0x220, 9)), KVR_TRUE);  // boot block and the start of the next
    FlashWriteChecksum();
    model().FailNthProgram(c.failing_half_word);
    EXPECT_EQ(FlashDone(), c.done);
    EXPECT_EQ(FlashVerifyChecksum(), c.done);
  }
}

// Two images, one after the other, without a new connection in between: the buffers of the first
// must not bring its bytes back after the erase, nor be programmed a second time.
TEST_F(FlashDriver, SecondUpdateWithoutANewInit_EndsAsTheSecondImageAlone) {
  struct Image {
    kvr_addr addr;
    Bytes bytes;
  };
  const std::vector<Image> first = {{kUser, Pattern(0x680, 1)}, {0x08008000, Pattern(0x230, 2)}};
  struct Case {
    const char* name;
    std::vector<Image> second;
    kvr_bool signed_;  // an image without a vector table gets no signature over an erased one
  };
  const Case cases[] = {
      {"the same image again", first, KVR_TRUE},
      {"a smaller one", {{kUser, Pattern(0x120, 3)}, {0x08002A00, Pattern(0x20, 4)}}, KVR_TRUE},
      {"one without the vector table", {{0x08003000, Pattern(0x40, 5)}}, KVR_FALSE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FlashInit();
    for (const auto& images : {first, c.second}) {
      ASSERT_EQ(FlashErase(kUser, 0x3D800), KVR_TRUE);
      for (const Image& part : images) ASSERT_EQ(WriteInPackets(part.addr, part.bytes), KVR_TRUE);
      ASSERT_EQ(End(), KVR_TRUE);
    }
    Bytes expected(0x3D800, 0xFF);
    for (const Image& part : c.second)
      std::copy(part.bytes.begin(), part.bytes.end(), expected.begin() + (part.addr - kUser));
    Bytes flash = Flash(kUser, 0x3D800);
    for (Bytes* b : {&flash, &expected}) std::fill_n(b->begin() + 0xC0, 4, 0xFF);  // the signature, checked below
    for (std::size_t i = 0; i < expected.size(); i++) ASSERT_EQ(flash[i], expected[i]) << std::hex << kUser + i;
    EXPECT_EQ(FlashVerifyChecksum(), c.signed_);
  }
}

// A host that lost the answer to the end of programming sends it again.
TEST_F(FlashDriver, RepeatedEnd_ProgramsNothingAndSucceeds) {
  ASSERT_EQ(WriteInPackets(kUser, Pattern(0x300, 5)), KVR_TRUE);
  ASSERT_EQ(End(), KVR_TRUE);
  const Bytes image = Flash(kUser, 0x400);
  model().ClearRecord();
  EXPECT_EQ(End(), KVR_TRUE);
  EXPECT_EQ(End(), KVR_TRUE);
  EXPECT_TRUE(model().touches().empty());
  EXPECT_EQ(Flash(kUser, 0x400), image);
  EXPECT_EQ(FlashVerifyChecksum(), KVR_TRUE);
}

// Bytes buffered before an erase are still programmed; bytes a buffer only took from the flash
// are what the flash holds after the erase.
TEST_F(FlashDriver, EraseKeepsThePendingBytesAndTakesTheErasedFlash) {
  struct Case {
    const char* name;
    kvr_addr block, erase;    // erase: one sector
    std::size_t old_program;  // bytes at the block's start that held a program when the buffer took it
  };
  const Case cases[] = {
      {"another sector erased", 0x08003000, 0x08004000, 0},
      {"another sector erased, the block half programmed", 0x08003000, 0x08004000, 0x40},
      {"the buffer's own sector erased over an old program", 0x08003000, 0x08003000, 0x200},
      {"the boot block's sector erased over an old program", kUser, kUser, 0x200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FlashInit();
    ASSERT_EQ(FlashErase(c.block, 1), KVR_TRUE);
    std::fill_n(&Cell(c.block), c.old_program, 0x00);
    ASSERT_EQ(Write(c.block + 0x40, {0x11, 0x22, 0x33}), KVR_TRUE);
    ASSERT_EQ(FlashErase(c.erase, 1), KVR_TRUE);
    ASSERT_EQ(FlashDone(), KVR_TRUE);
    Bytes expected(0x200, 0xFF);
    if (c.erase != c.block) std::fill_n(expected.begin(), c.old_program, 0x00);
    expected[0x40] = 0x11, expected[0x41] = 0x22, expected[0x42] = 0x33;
    EXPECT_EQ(Flash(c.block, 0x200), expected);
  }
}

// A new connection programs what the previous one had acknowledged in the general buffer. The boot
// block cannot go to flash unsigned-but-valid, so its loss stops any signature until the image is
// started afresh with an erase of the boot block.
TEST_F(FlashDriver, Reinit_ProgramsTheGeneralBlockAndNeverSignsAnImageWithLostBytes) {
  struct Case {
    const char* name;
    bool boot_block_pending;
    unsigned failing_program;  // 0: none
    kvr_bool end_after_reinit;
  };
  const Case cases[] = {
      {"general block only", false, 0, KVR_TRUE},
      {"boot block pending", true, 0, KVR_FALSE},
      {"general block fails to program", false, 1, KVR_FALSE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FlashInit();
    ASSERT_EQ(FlashErase(kUser, 0x3D800), KVR_TRUE);
    model().ClearRecord();
    if (c.boot_block_pending) {
      ASSERT_EQ(WriteInPackets(kUser, Pattern(0x200, 6)), KVR_TRUE);
    }
    ASSERT_EQ(Write(0x08003010, {0xA5, 0x5A}), KVR_TRUE);
    model().FailNthProgram(c.failing_program);
    FlashReinit();
    EXPECT_EQ(ProgrammedBlocks(), std::vector<kvr_addr>{0x08003000});
    if (c.failing_program == 0) {
      EXPECT_EQ(Flash(0x08003010, 2), (Bytes{0xA5, 0x5A}));
    }
    EXPECT_EQ(Cell(kUser), 0xFF) << "the boot block is not programmed";
    // The host goes on where it was and ends: the boot block of its image is written anew.
    ASSERT_EQ(WriteInPackets(kUser, Pattern(0x200, 7)), KVR_TRUE);
    EXPECT_EQ(End(), c.end_after_reinit);
    EXPECT_EQ(FlashVerifyChecksum(), c.end_after_reinit);
    if (c.end_after_reinit == KVR_FALSE) {
      EXPECT_EQ(Cell(kUser + 0x100), 0xFF) << "nothing of the boot block is programmed";
      ASSERT_EQ(FlashErase(0x08004000, 1), KVR_TRUE);
      EXPECT_EQ(End(), KVR_FALSE) << "an erase elsewhere does not start the image afresh";
      ASSERT_EQ(FlashErase(kUser, 0x3D800), KVR_TRUE);
      ASSERT_EQ(WriteInPackets(kUser, Pattern(0x200, 8)), KVR_TRUE);
      EXPECT_EQ(End(), KVR_TRUE);
      EXPECT_EQ(FlashVerifyChecksum(), KVR_TRUE);
    }
  }
}

// The flash interface does not read back; a word that did not take its value must fail the block.
TEST_F(FlashDriver, WordThatReadsBackWrong_FailsTheBlockAndStopsThere) {
  struct Case {
    const char* name;
    kvr_addr worn;
    unsigned programs;  // half-words up to and including the worn word
  };
  const Case cases[] = {
      {"in the general block", 0x08002A10, 10},
      {"in the boot block", kUser + 0x08, 256 + 240 + 6},  // the words the signature covers come late
      {"the signature word", kSignature + 2, 512},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FlashInit();
    ASSERT_EQ(FlashErase(kUser, 0x800), KVR_TRUE);
    model().ClearRecord();
    model().StickBitsAtOne(c.worn, 0x0001);
    Bytes image(0x400, 0x00);  // every bit is to be programmed
    ASSERT_EQ(Write(kUser, image), KVR_TRUE);
    EXPECT_EQ(End(), KVR_FALSE);
    EXPECT_EQ(model().counts().programs, c.programs);
    EXPECT_EQ(model().counts().errors, 0u) << "the interface saw no error";
    EXPECT_TRUE(Locked());
    EXPECT_EQ(FlashVerifyChecksum(), KVR_FALSE);
    model().StickBitsAtOne(c.worn, 0);
  }
}

// A write that runs into the next block programs the one it leaves; if that fails, so does the write.
TEST_F(FlashDriver, ProgrammingFailureWhereAWriteCrossesIntoTheNextBlock_RefusesTheWrite) {
  ASSERT_EQ(Write(0x08003000, Pattern(0x1F0, 1)), KVR_TRUE);
  model().FailNthProgram(3);
  EXPECT_EQ(Write(0x080031F0, Pattern(0x20, 2)), KVR_FALSE);
  EXPECT_EQ(model().counts().programs, 2u);
  EXPECT_TRUE(Locked());
}

// Bytes of a block whose programming failed are still owed to the flash: the end tries again.
TEST_F(FlashDriver, BlockThatFailedToProgram_IsProgrammedAgainAtTheEnd) {
  const Bytes block = Pattern(0x200, 4);
  ASSERT_EQ(Write(kUser, Pattern(0x40, 5)), KVR_TRUE);
  ASSERT_EQ(Write(0x08003000, block), KVR_TRUE);
  model().FailNthProgram(1);
  ASSERT_EQ(Write(0x08003200, {1}), KVR_FALSE);
  EXPECT_EQ(End(), KVR_TRUE);
  EXPECT_EQ(Flash(0x08003000, 0x200), block);
  EXPECT_EQ(FlashVerifyChecksum(), KVR_TRUE);
}

// The signature holds only over an image that a sequence completed. Every change to a signed image,
// of whatever page, takes it away before it is made; the end of the sequence signs the vector
// table as it then stands, the rest of its page kept. An erase of empty pages changes no image.
TEST_F(FlashDriver, SignatureHoldsOnlyOverWhatASequenceCompleted) {
  enum Kind { kErase, kWrite, kEnd, kInit };
  struct Step {
    Kind kind;
    kvr_addr addr;
    std::size_t len;
    kvr_bool valid_after;  // what FlashVerifyChecksum says once the step is done
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"a page of the application erased alone", {{kErase, 0x08003000, 1, KVR_FALSE}}},
      {"a partial update",
       {{kErase, 0x08003000, 1, KVR_FALSE}, {kWrite, 0x08003000, 0x300, KVR_FALSE}, {kEnd, 0, 0, KVR_TRUE}}},
      // The write moves on past a block, which is programmed.
      {"written into erased cells, no erase", {{kWrite, 0x08004000, 0x210, KVR_FALSE}, {kEnd, 0, 0, KVR_TRUE}}},
      {"an erase the host ends", {{kErase, 0x08003000, 1, KVR_FALSE}, {kEnd, 0, 0, KVR_TRUE}}},
      {"empty pages erased", {{kErase, 0x08005000, 0x1000, KVR_TRUE}, {kEnd, 0, 0, KVR_TRUE}}},
      {"a second change after a completed sequence",
       {{kWrite, 0x08004000, 0x10, KVR_TRUE}, {kEnd, 0, 0, KVR_TRUE}, {kErase, 0x08003000, 1, KVR_FALSE}}},
      {"a bare end after a cut (a new run)",
       {{kErase, 0x08003000, 1, KVR_FALSE}, {kInit, 0, 0, KVR_FALSE}, {kEnd, 0, 0, KVR_FALSE}}},
      {"the vector table's sector erased and not written again",
       {{kErase, kUser, 1, KVR_FALSE}, {kWrite, 0x08005000, 0x20, KVR_FALSE}, {kEnd, 0, 0, KVR_FALSE}}},
  };
  kvr_int8u seed = 40;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A signed application over the vector table's page and the next one.
    std::fill(mcu.flash().begin() + (kUser - 0x08000000), mcu.flash().end(), 0xFF);
    const Bytes page = Pattern(0x800, 1), next = Pattern(0x800, 2);
    std::copy(page.begin(), page.end(), &Cell(kUser));
    std::copy(next.begin(), next.end(), &Cell(0x08003000));
    std::uint32_t sum = 0;
    for (int i = 0; i < 7; i++) sum += mcu.Peek(kUser + 4 * i);
    PutWord(kSignature, 0u - sum);
    ASSERT_EQ(FlashVerifyChecksum(), KVR_TRUE);
    FlashInit();
    Bytes expected = Flash(kUser, 0x4000);
    for (const Step& step : c.steps) {
      const Bytes data = Pattern(step.len, seed++);
      switch (step.kind) {
        case kErase:
          ASSERT_EQ(FlashErase(step.addr, static_cast<kvr_int32u>(step.len)), KVR_TRUE);
          std::fill_n(expected.begin() + ((step.addr & ~0x7FFu) - kUser), (step.len + 0x7FF) & ~0x7FFu, 0xFF);
          break;
        case kWrite:
          ASSERT_EQ(WriteInPackets(step.addr, data), KVR_TRUE);
          std::copy(data.begin(), data.end(), expected.begin() + (step.addr - kUser));
          break;
        case kEnd: ASSERT_EQ(End(), KVR_TRUE); break;
        case kInit: FlashInit(); break;
      }
      EXPECT_EQ(FlashVerifyChecksum(), step.valid_after) << "after step " << (&step - c.steps.data());
    }
    Bytes flash = Flash(kUser, 0x4000);
    for (Bytes* b : {&flash, &expected}) std::fill_n(b->begin() + 0xC0, 4, 0x00);  // the signature, checked above
    for (std::size_t i = 0; i < expected.size(); i++) ASSERT_EQ(flash[i], expected[i]) << std::hex << kUser + i;
    EXPECT_TRUE(Locked());
  }
}

// Zeroing the signature of a signed image is the first operation of a change, and it is all an
// erase of empty pages leaves out; the end of a partial update takes one erase of the vector
// table's page and the programming of its four blocks.
TEST_F(FlashDriver, ChangeToASignedImage_ZeroesTheSignatureFirstAndTheEndRewritesItsPage) {
  for (int i = 0; i < 7; i++) PutWord(kUser + 4 * i, 0x08002901);
  PutWord(kSignature, 0u - 7u * 0x08002901u);
  Cell(0x08003100) = 0x00;  // the page to erase holds part of the application
  ASSERT_EQ(FlashErase(0x08003000, 1), KVR_TRUE);
  {
    const auto& t = model().touches();
    ASSERT_EQ(t.size(), 3u);
    EXPECT_EQ(t[0].op, Op::kProgram);
    EXPECT_EQ(t[0].addr, kSignature);
    EXPECT_EQ(t[1].addr, kSignature + 2);
    EXPECT_EQ(t[2].op, Op::kPageErase);
  }
  model().ClearRecord();
  ASSERT_EQ(End(), KVR_TRUE);
  const auto& t = model().touches();
  ASSERT_EQ(t.size(), 1u + 4u * 256u);
  EXPECT_EQ(t[0].op, Op::kPageErase);
  EXPECT_EQ(t[0].addr, kUser);
  EXPECT_EQ(t[1].addr, 0x08002A00u) << "the rest of the page first";
  EXPECT_EQ(t.back().addr, kSignature + 2) << "the signature word last";
  EXPECT_EQ(mcu.Peek(kUser), 0x08002901u);
  EXPECT_EQ(FlashVerifyChecksum(), KVR_TRUE);
}

// A signature that does not take its zero would stay valid over the change: nothing is changed.
TEST_F(FlashDriver, SignatureThatCannotBeZeroed_RefusesTheChange) {
  struct Case {
    const char* name;
    bool erase;
  };
  for (const Case c : {Case{"erase", true}, Case{"programming of a block", false}}) {
    SCOPED_TRACE(c.name);
    for (int i = 0; i < 7; i++) PutWord(kUser + 4 * i, 0x08002901);
    PutWord(kSignature, 0u - 7u * 0x08002901u);
    Cell(0x08003100) = 0x00;
    FlashInit();
    model().FailNthProgram(1);
    if (c.erase) {
      EXPECT_EQ(FlashErase(0x08003000, 1), KVR_FALSE);
    } else {
      ASSERT_EQ(Write(0x08004000, {1}), KVR_TRUE);
      EXPECT_EQ(FlashDone(), KVR_FALSE);
      EXPECT_EQ(Cell(0x08004000), 0xFF);
    }
    EXPECT_EQ(Cell(0x08003100), 0x00) << "not erased";
    EXPECT_EQ(FlashVerifyChecksum(), KVR_TRUE);
    EXPECT_TRUE(Locked());
    model().FailNthProgram(0);
  }
}

}  // namespace
