// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// The NVM interface over the flash driver: a programming sequence as the XCP slave drives it.
#include <gtest/gtest.h>

#include <vector>

#include "Tests/support/chip_fixture.h"
#include "boot.h"
#include "MemoryMap/memory_map.h"

namespace {

constexpr kvr_addr kUser = USER_AREA_BASE;

class Nvm : public kvr::test::BoardTest {
 protected:
  Nvm() {
    TimerInit();
    NvmInit();
  }
  std::uint32_t Word(kvr_addr addr) { return mcu.Peek(static_cast<std::uint32_t>(addr)); }
};

TEST_F(Nvm, SequenceWithTheBootBlock_LeavesTheImageAndAValidSignature) {
  std::vector<kvr_int8u> image(0x300);
  // Stepping by 13, an odd number, gives 256 different values before the pattern repeats, so a
  // byte that lands a few places off shows up in the comparison.
  for (std::size_t i = 0; i < image.size(); i++) image[i] = static_cast<kvr_int8u>(i * 13 + 5);
  ASSERT_EQ(NvmErase(kUser, 0x800), KVR_TRUE);
  // 0x300 is 768 bytes: twelve writes of 63 and a last one of 12, so most chunks start off a word
  // boundary.
  for (std::size_t off = 0; off < image.size(); off += 63) {
    const auto n = static_cast<kvr_int32u>(std::min<std::size_t>(63, image.size() - off));
    ASSERT_EQ(NvmWrite(kUser + off, n, &image[off]), KVR_TRUE);
  }
  EXPECT_EQ(NvmVerifyChecksum(), KVR_FALSE) << "nothing of the boot block is in flash yet";
  // The boot block reaches flash only here, together with its signature, which is why the same
  // check flips from false to true.
  ASSERT_EQ(NvmDone(), KVR_TRUE);
  EXPECT_EQ(NvmVerifyChecksum(), KVR_TRUE);
  // The signature is the two's complement of the first seven words' sum, so all eight add up to 0
  // modulo 2^32.
  std::uint32_t sum = 0;
  for (int i = 0; i < 7; i++) sum += Word(kUser + 4 * i);
  EXPECT_EQ(Word(kUser + 0xC0), 0u - sum);
  for (std::size_t i = 0; i < image.size(); i++) {
    if (i >= 0xC0 && i < 0xC4) continue;  // replaced by the signature
    ASSERT_EQ(mcu.Peek(static_cast<std::uint32_t>(kUser + i), 1), image[i]) << "offset " << i;
  }
}

TEST_F(Nvm, SequenceWithoutTheBootBlock_WritesNoSignature) {
  kvr_int8u data[4] = {1, 2, 3, 4};
  ASSERT_EQ(NvmWrite(0x08003000, 4, data), KVR_TRUE);
  ASSERT_EQ(NvmDone(), KVR_TRUE);
  // Little-endian: the first byte is the lowest.
  EXPECT_EQ(Word(0x08003000), 0x04030201u);
  EXPECT_EQ(Word(kUser + 0xC0), 0xFFFFFFFFu);
  // Eight erased words would add up to 0xFFFFFFF8, not 0.
  EXPECT_EQ(NvmVerifyChecksum(), KVR_FALSE) << "an erased area is never valid";
}

TEST_F(Nvm, EmptyRangesAreRefusedAndTheBaseIsFixed) {
  kvr_int8u data[1] = {0};
  EXPECT_EQ(NvmWrite(kUser, 0, data), KVR_FALSE);
  EXPECT_EQ(NvmErase(kUser, 0), KVR_FALSE);
  EXPECT_EQ(NvmGetUserProgBaseAddress(), kUser);
  ASSERT_EQ(NvmWrite(kUser + 0x200, 1, data), KVR_TRUE);
  EXPECT_EQ(NvmGetUserProgBaseAddress(), kUser) << "whatever the buffers hold";
  // The accepted byte is still only buffered, as NvmDone has not run.
  EXPECT_TRUE(mcu.flash_interface().touches().empty());
}

}  // namespace
