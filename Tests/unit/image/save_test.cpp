// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// Writing images (for `kavrion read -o` and `kavrion sign -o`): what is read back is what was
// written, and other tools read our files as we do.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "Host/image/image.h"
#include "Tests/unit/image/app_fixture.h"
#include "Tests/unit/image/files.h"

namespace kavrion::image {
namespace {

using test::App;
using test::Content;
using test::TempFile;
using test::With;
using Bytes = std::vector<std::uint8_t>;

Bytes Pattern(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + 7 * i);
  return b;
}

// Gaps, a segment across a 64 KB boundary (a new upper address in HEX), the last byte of flash,
// and a segment longer than any record.
Image Sample() {
  Image image = With(With(App(), 0x0800FFF0, Pattern(32, 1)), 0x0803FFFF, {0x5A});
  return With(image, 0x08020000, Pattern(1000, 9));
}

TEST(Save, RecordFormats_ReadBackSegmentForSegment) {
  const Image image = Sample();
  for (const char* name : {"out.hex", "out.ihex", "out.srec", "out.s37", "OUT.HEX"}) {
    const TempFile file(name);
    Save(image, file.path());
    EXPECT_EQ(Load(file.path()).segments, image.segments) << name;
  }
}

TEST(Save, Binary_OneStretchFromTheFirstByteWithGapsErased) {
  const Image image = With(App(), 0x08002A00, {1, 2});
  const TempFile file("out.bin");
  Save(image, file.path());
  const Image back = Load(file.path(), 0x08002800);
  ASSERT_EQ(back.segments.size(), 1u);
  EXPECT_EQ(back.segments[0].address, 0x08002800u);
  ASSERT_EQ(back.segments[0].bytes.size(), 0x202u);
  EXPECT_EQ(back.Bytes(0x08002900, 10), image.Bytes(0x08002900, 10));
  EXPECT_EQ(back.Bytes(0x0800290A, 0xF6), Bytes(0xF6, 0xFF));
  EXPECT_EQ(back.Bytes(0x08002A00, 2), (Bytes{1, 2}));
}

// A HEX reader that wraps the 16-bit offset inside a record would misplace a record that crosses
// a 64 KB boundary; ours end there.
TEST(Save, Hex_NoRecordCrossesA64KBoundary) {
  const TempFile file("out.hex");
  Save(Sample(), file.path());
  std::istringstream lines(Content(file.path()));
  unsigned crossing = 0, data = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.size() < 9 || line.substr(7, 2) != "00") continue;
    ++data;
    const unsigned length = std::stoul(line.substr(1, 2), nullptr, 16),
                   offset = std::stoul(line.substr(3, 4), nullptr, 16);
    if (offset + length > 0x10000) ++crossing;
  }
  EXPECT_GT(data, 0u);
  EXPECT_EQ(crossing, 0u);
}

// binutils reads our HEX and S-records to the same bytes as ours gives as a binary.
TEST(Save, RecordFormats_ObjcopyReadsTheSameBytes) {
  const Image image = Sample();
  const TempFile ours("ours.bin");
  Save(image, ours.path());
  for (const auto& [name, bfd] : {std::pair{"out.hex", "ihex"}, std::pair{"out.srec", "srec"}}) {
    const TempFile records(name), theirs("theirs.bin");
    Save(image, records.path());
    const std::string command = std::string(KVR_OBJCOPY) + " -I " + bfd + " -O binary --gap-fill 0xFF " +
                                records.path().string() + " " + theirs.path().string();
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    EXPECT_TRUE(Content(theirs.path()) == Content(ours.path())) << name;
  }
}

TEST(Save, WhatCannotBeWritten_Refused) {
  struct Case {
    std::string path;
    Image image;
    std::string message;
  };
  const Case cases[] = {
      {testing::TempDir() + "out.elf", App(), "cannot tell the format to write from the name; use .hex, .srec or .bin"},
      {testing::TempDir() + "out", App(), "cannot tell the format to write from the name"},
      {"/no/such/dir/out.hex", App(), "/no/such/dir/out.hex: cannot create: No such file or directory"},
      {testing::TempDir() + "far.bin", With(App(), 0x20000000, {1}),
       "far.bin: the data spans 0x08002800-0x20000000, 383 MB as a binary; write HEX or S-record instead"},
  };
  for (const Case& c : cases) {
    try {
      Save(c.image, c.path);
      ADD_FAILURE() << c.path << " written";
      std::filesystem::remove(c.path);
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace kavrion::image
