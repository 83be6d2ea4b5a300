// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// Reading images: every format the build tools write, told from the content; gaps and addresses as
// the file gives them; what an ELF says about its sections and symbols.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "Host/image/image.h"
#include "Tests/unit/image/files.h"

namespace kavrion::image {
namespace {

using test::Content;
using test::kBlinky;
using test::kPrograms;
using test::TempFile;
using Bytes = std::vector<std::uint8_t>;

// The sample application as objcopy writes it: the same segments from HEX, S-record and ELF, and
// from the gap-filled binary the same bytes with the gap erased.
TEST(Load, SampleApplication_SameSegmentsFromEveryFormat) {
  const Image hex = Load(kBlinky + ".hex");
  ASSERT_EQ(hex.segments.size(), 2u);  // the signature word is a gap
  EXPECT_EQ(hex.segments[0].address, 0x08002800u);
  EXPECT_EQ(hex.segments[0].bytes.size(), 0xC0u);
  EXPECT_EQ(hex.segments[1].address, 0x080028C4u);
  for (const char* ext : {".srec", ".elf"}) EXPECT_EQ(Load(kBlinky + ext).segments, hex.segments) << ext;

  const Image bin = Load(kBlinky + ".bin", 0x08002800);
  EXPECT_EQ(bin.format, Format::Binary);
  ASSERT_EQ(bin.segments.size(), 1u);
  Bytes flat = hex.segments[0].bytes;
  flat.insert(flat.end(), 4, 0xFF);
  flat.insert(flat.end(), hex.segments[1].bytes.begin(), hex.segments[1].bytes.end());
  EXPECT_EQ(bin.segments[0], (Segment{0x08002800, flat}));
}

TEST(Load, FormatComesFromTheContentNotTheName) {
  struct Case {
    std::string source, name;
    Format format;
  };
  const Case cases[] = {
      {kBlinky + ".hex", "app.hex", Format::IntelHex}, {kBlinky + ".hex", "app.bin", Format::IntelHex},
      {kBlinky + ".srec", "app.hex", Format::SRecord}, {kBlinky + ".srec", "app", Format::SRecord},
      {kBlinky + ".elf", "app.s19", Format::Elf},      {kBlinky + ".bin", "app.img", Format::Binary},
  };
  for (const Case& c : cases) {
    const TempFile file(c.name, Content(c.source));
    const Image image = Load(file.path(), 0x08002800);
    EXPECT_EQ(image.format, c.format) << c.source << " as " << c.name;
    EXPECT_EQ(image.path, file.path().string());
  }
}

TEST(Load, RecordsInAnyOrder_SortedWithTheirGapsKept) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<Segment> segments;
  };
  const Case cases[] = {
      {"later record first",
       ":020000040800F2\n:04300000AABBCCDDBE\n:0428000001020304CA\n:00000001FF\n",
       {{0x08002800, {1, 2, 3, 4}}, {0x08003000, {0xAA, 0xBB, 0xCC, 0xDD}}}},
      {"overlap with the same bytes",
       ":020000040800F2\n:0428000001020304CA\n:03280200030405C7\n:00000001FF\n",
       {{0x08002800, {1, 2, 3, 4, 5}}}},
      {"CRLF and blank lines",
       "\r\n:020000040800F2\r\n\r\n:0428000001020304CA\r\n:00000001FF\r\n",
       {{0x08002800, {1, 2, 3, 4}}}},
      {"after a byte-order mark (UTF-8)",
       "\xEF\xBB\xBF:020000040800F2\r\n:0428000001020304CA\r\n:00000001FF\r\n",
       {{0x08002800, {1, 2, 3, 4}}}},
      {"S-records after a byte-order mark", "\xEF\xBB\xBFS307080028000506BD\nS70500000000FA\n", {{0x08002800, {5, 6}}}},
      {"S1, S2 and S3 addresses",
       "S10528000102CF\nS2060128000304C9\nS307080028000506BD\nS70500000000FA\n",
       {{0x00002800, {1, 2}}, {0x00012800, {3, 4}}, {0x08002800, {5, 6}}}},
  };
  for (const Case& c : cases) {
    const TempFile file("records.txt", c.text);
    EXPECT_EQ(Load(file.path()).segments, c.segments) << c.name;
  }
}

// .bss and the stack reserve have no bytes: they are kept apart, at their run addresses, for the
// check of what the application puts where in SRAM.
TEST(Load, Elf_SectionsWithoutBytesKeptApart) {
  const Image image = Load(kBlinky + ".elf");
  auto named = [](const std::vector<Section>& list, const char* name) {
    return std::find_if(list.begin(), list.end(), [&](const Section& s) { return s.name == name; }) != list.end();
  };
  EXPECT_TRUE(named(image.nobits_sections, ".bss"));
  EXPECT_FALSE(named(image.sections, ".bss"));
  for (const Section& s : image.nobits_sections) {
    EXPECT_GE(s.address, 0x200000C0u) << s.name;
    EXPECT_EQ(s.load_address, s.address) << s.name;
  }
}

TEST(Load, Elf_SectionsAndSymbolsAtTheirRunAndLoadAddresses) {
  const Image image = Load(kPrograms + "/app.elf");
  EXPECT_EQ(image.format, Format::Elf);
  // .data runs in SRAM; its initial value is loaded into flash right after the code.
  const auto data =
      std::find_if(image.sections.begin(), image.sections.end(), [](const Section& s) { return s.name == ".data"; });
  ASSERT_NE(data, image.sections.end());
  EXPECT_EQ(data->address, 0x200000C0u);
  EXPECT_EQ(image.Bytes(data->load_address, 4), (Bytes{0x78, 0x56, 0x34, 0x12}));
  const auto counter =
      std::find_if(image.symbols.begin(), image.symbols.end(), [](const Symbol& s) { return s.name == "counter"; });
  ASSERT_NE(counter, image.symbols.end());
  EXPECT_EQ(counter->address, 0x200000C0u);
  EXPECT_EQ(counter->load_address, data->load_address);
  // A Thumb function's code starts at the even address its symbol value carries with bit 0 set.
  EXPECT_EQ(image.SymbolAddress("Reset_Handler"), 0x080028C4u);
  EXPECT_EQ(image.Bytes(0x08002804, 4), (Bytes{0xC5, 0x28, 0x00, 0x08}));
  EXPECT_FALSE(image.SymbolAddress("no_such_symbol"));
}

TEST(Load, Elf_CxxFunctionFoundByItsPlainName) {
  const Image image = Load(KVR_FIRMWARE_DIR "/kavrion-boot.elf");
  const auto boot_task = image.SymbolAddress("BootTask");
  ASSERT_TRUE(boot_task);
  EXPECT_GE(*boot_task, 0x08000000u);
  EXPECT_LT(*boot_task, 0x08002800u);
}

TEST(Load, Binary_PlacedAtItsBase_OtherFormatsKeepTheirOwnAddresses) {
  const TempFile bin("app.bin", "\x01\x02\x03");
  EXPECT_EQ(Load(bin.path(), 0x08004000).segments, (std::vector<Segment>{{0x08004000, {1, 2, 3}}}));
  EXPECT_EQ(Load(kBlinky + ".hex", 0x08004000).segments[0].address, 0x08002800u);
}

}  // namespace
}  // namespace kavrion::image
