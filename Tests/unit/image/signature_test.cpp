// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// The signature word and the checksum as the host computes them, against the bootloader's own
// flash driver and XCP slave running on the chip model.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "Host/image/image.h"
#include "Tests/support/chip_fixture.h"
#include "Tests/support/serial_host.h"
#include "Tests/unit/image/app_fixture.h"
#include "Tests/unit/image/files.h"
#include "boot.h"
#include "flash.h"

namespace kavrion::image {
namespace {

using test::App;
using test::kBlinky;
using test::kSignature;
using test::kUserBase;
using test::PutWord;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t kFlashBase = 0x08000000;

// An image holding only the first words of a vector table; the rest of its block is erased flash.
Image Vectors(std::vector<std::uint32_t> words) {
  Bytes bytes(4 * words.size());
  for (std::size_t i = 0; i < words.size(); ++i) PutWord(bytes, 4 * i, words[i]);
  Image image;
  image.segments = {{kUserBase, bytes}};
  return image;
}

class Signature : public kvr::test::BoardTest {
 protected:
  Signature() {
    TimerInit();
    FlashInit();
  }
  std::uint32_t FlashWord(std::uint32_t address) {
    std::uint32_t w;
    std::memcpy(&w, mcu.flash().data() + (address - kFlashBase), 4);
    return w;
  }
  // As an update through the bootloader does it: erase, write, then the checksum and the last blocks.
  void Program(const Image& image) {
    for (const Segment& seg : image.segments)
      ASSERT_EQ(FlashErase(seg.address, static_cast<kvr_int32u>(seg.bytes.size())), KVR_TRUE);
    for (const Segment& seg : image.segments) {
      Bytes bytes = seg.bytes;
      ASSERT_EQ(FlashWrite(seg.address, static_cast<kvr_int32u>(bytes.size()), bytes.data()), KVR_TRUE);
    }
    FlashWriteChecksum();
    ASSERT_EQ(FlashDone(), KVR_TRUE);
  }
  // As a debugger does it: the bytes straight into a fully erased flash, nothing added.
  void Put(const Image& image) {
    std::fill(mcu.flash().begin() + (kUserBase - kFlashBase), mcu.flash().end(), 0xFF);
    for (const Segment& seg : image.segments)
      std::copy(seg.bytes.begin(), seg.bytes.end(), mcu.flash().begin() + (seg.address - kFlashBase));
  }
};

TEST(SignatureWord, SevenWordsOneToSeven_BalancedByFFFFFFE4) {
  EXPECT_EQ(SignatureWord(Vectors({1, 2, 3, 4, 5, 6, 7})), 0xFFFFFFE4u);
  // Only the seven first vectors count, not the other 41.
  EXPECT_EQ(SignatureWord(Vectors({1, 2, 3, 4, 5, 6, 7, 0x1000})), 0xFFFFFFE4u);
}

TEST_F(Signature, WordIsTheOneTheBootloaderWrites) {
  const std::vector<std::pair<std::string, Image>> images = {
      {"sample application", Load(kBlinky + ".hex")},
      {"in-memory app", App()},
      {"sum that wraps", Vectors({0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFF0, 0x80000000, 0x80000000, 7, 9})},
      {"vector table cut after the reset handler", Vectors({0x20008000, 0x08002901})},
  };
  for (const auto& [name, image] : images) {
    SCOPED_TRACE(name);
    FlashInit();
    Program(image);
    EXPECT_EQ(FlashWord(kSignature), SignatureWord(image));
    EXPECT_EQ(FlashVerifyChecksum(), KVR_TRUE);
  }
}

TEST_F(Signature, SignedImageFlashedAsItIs_StartsUnsignedDoesNot) {
  for (const Image& image : {Load(kBlinky + ".hex"), Load(kBlinky + ".bin", kUserBase), App()}) {
    Put(image);
    EXPECT_EQ(FlashVerifyChecksum(), KVR_FALSE) << image.path;
    const Image signed_image = Signed(image);
    Put(signed_image);
    EXPECT_EQ(FlashVerifyChecksum(), KVR_TRUE) << image.path;
    // Nothing else changed: the word is added where the image had a gap, or replaces what it had.
    EXPECT_EQ(signed_image.Bytes(kUserBase, 0xC0), image.Bytes(kUserBase, 0xC0));
    EXPECT_EQ(signed_image.Bytes(0x08002900, 16), image.Bytes(0x08002900, 16));
  }
}

class BuildChecksum : public kvr::test::BoardTest {
 protected:
  BuildChecksum() : host(mcu) { BootInit(); }
  Bytes Ask(const Bytes& request) { return host.Transact(request).value_or(Bytes{}); }
  static Bytes Le32(std::uint8_t command, std::uint32_t value) {
    return {command,
            0,
            0,
            0,
            static_cast<std::uint8_t>(value),
            static_cast<std::uint8_t>(value >> 8),
            static_cast<std::uint8_t>(value >> 16),
            static_cast<std::uint8_t>(value >> 24)};
  }
  kvr::test::SerialHost host;
};

TEST_F(BuildChecksum, Checksum8IsWhatTheBootloaderAnswers) {
  constexpr std::uint32_t kSram = 0x20000000, kAt = 0x20001000;
  Bytes bytes(3000);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 131 + (i >> 5));
  bytes[0] = 0x01, bytes[1] = 0x02, bytes[2] = 0xFF;
  std::copy(bytes.begin(), bytes.end(), mcu.sram().begin() + (kAt - kSram));
  ASSERT_EQ(Ask({0xFF, 0x00}).at(0), 0xFF);  // CONNECT
  for (const std::uint32_t size : {0u, 1u, 3u, 255u, 256u, 3000u}) {
    ASSERT_EQ(Ask(Le32(0xF6, kAt)), Bytes{0xFF});  // SET_MTA
    const Bytes answer = Ask(Le32(0xF3, size));    // BUILD_CHECKSUM
    ASSERT_EQ(answer.size(), 8u) << size;
    EXPECT_EQ(answer[1], 0x01) << "ADD_11";
    EXPECT_EQ(answer[4], Checksum8(std::span(bytes).first(size))) << size;
  }
  EXPECT_EQ(Checksum8(std::span(bytes).first(3)), 0x02);
}

}  // namespace
}  // namespace kavrion::image
