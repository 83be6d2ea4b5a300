// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// The virtual board's flash kept in a file across runs, or in memory for one run.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "Host/vboard/flash_file.h"

namespace {

constexpr std::size_t kSize = 256 * 1024;

struct TempPath {
  // The process id keeps test programs running side by side apart. Within one process the name is
  // the same each time, so every test relies on the destructor having removed the file.
  std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("kvr-flash-" + std::to_string(::getpid()) + ".bin");
  ~TempPath() { std::filesystem::remove(path); }
};

TEST(FlashFile, MissingFileStartsErasedAndKeepsWhatARunProgrammed) {
  TempPath tmp;
  {
    // The inner scope ends this FlashFile before the file is looked at. Save is not called: going
    // out of scope must be enough to keep the byte.
    vboard::FlashFile flash(tmp.path.string(), kSize);
    ASSERT_EQ(flash.bytes().size(), kSize);
    EXPECT_EQ(flash.bytes()[0], 0xFF);
    EXPECT_EQ(flash.bytes()[kSize - 1], 0xFF);
    flash.bytes()[0x2800] = 0x12;
  }
  EXPECT_EQ(std::filesystem::file_size(tmp.path), kSize);
  vboard::FlashFile again(tmp.path.string(), kSize);
  EXPECT_EQ(again.bytes()[0x2800], 0x12);
}

TEST(FlashFile, FileOfAnotherSizeIsRefusedUntouched) {
  TempPath tmp;
  std::ofstream(tmp.path) << "not a flash image";
  EXPECT_THROW(vboard::FlashFile(tmp.path.string(), kSize), std::runtime_error);
  // 17 is the length of the text written above, so the refusal neither grew nor emptied the file.
  EXPECT_EQ(std::filesystem::file_size(tmp.path), 17u);
}

TEST(FlashFile, WithoutAPathTheFlashIsErasedInMemory) {
  vboard::FlashFile flash("", kSize);
  ASSERT_EQ(flash.bytes().size(), kSize);
  EXPECT_EQ(flash.bytes()[0x1000], 0xFF);
  flash.bytes()[0x1000] = 0;
  flash.Save();
}

}  // namespace
