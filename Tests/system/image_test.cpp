// Loading program images: Intel HEX records, ELF segments and symbols.
#include "Host/vboard/image.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace vboard {
namespace {

TEST(Image, HexWithLinearAddress_ContiguousRecordsFormOneSegment) {
  // The type 04 record sets the upper address half to 0x0800. The first data record fills 0x2800
  // to 0x2803 and the second starts at 0x2804, so the two join. A checksum makes the record's
  // bytes sum to 0 modulo 256: the first data record adds up to 0x36, hence CA.
  const Image image = ParseIntelHex(
      ":020000040800F2\n"
      ":0428000001020304CA\n"
      ":022804000506C7\n"
      ":00000001FF\n");
  ASSERT_EQ(image.segments.size(), 1u);
  EXPECT_EQ(image.segments[0].addr, 0x08002800u);
  EXPECT_EQ(image.segments[0].bytes, (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6}));
}

TEST(Image, BrokenHex_RefusedWithTheLine) {
  struct Case {
    const char* text;
    const char* what;
  };
  // Each text breaks one rule: a checksum one too high (CB for CA), a record that ends before its
  // checksum, a missing end record, a missing colon.
  const Case cases[] = {
      {":020000040800F2\n:0428000001020304CB\n:00000001FF\n", "line 2: checksum mismatch"},
      {":020000040800F2\n:0428000001020304\n", "line 2: wrong record length"},
      {":020000040800F2\n", "no end-of-file record"},
      {"020000040800F2\n", "line 1: a record starts with ':'"},
  };
  for (const Case& c : cases) {
    try {
      ParseIntelHex(c.text);
      // Reached when nothing was thrown; without it an accepted broken file would pass the test.
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), c.what);
    }
  }
}

TEST(Image, Elf_LoadSegmentsAtTheirLoadAddressAndSymbolsWithoutThumbBit) {
  const Image image = LoadImage(KVR_TEST_PROGRAMS "/core.elf");
  ASSERT_FALSE(image.segments.empty());
  EXPECT_EQ(image.segments[0].addr, 0x08000000u);
  // Words are little-endian, so byte 3 is the top byte.
  EXPECT_EQ(image.segments[0].bytes[3], 0x20);  // the initial stack pointer 0x20008000
  EXPECT_EQ(image.Symbol("mode"), 0x08000040u);
  // ELF marks a Thumb function by setting bit 0 of its symbol's value.
  EXPECT_EQ(*image.Symbol("at_load") & 1u, 0u);
  EXPECT_FALSE(image.Symbol("no_such_symbol"));
}

TEST(Image, FirmwareElf_CxxFunctionFoundByPlainName) {
  const Image image = LoadImage(KVR_FIRMWARE_ELF);
  const auto boot_task = image.Symbol("BootTask");
  ASSERT_TRUE(boot_task);
  EXPECT_GE(*boot_task, 0x08000000u);
  EXPECT_LT(*boot_task, 0x08002800u);
}

}  // namespace
}  // namespace vboard
