// Reading application images: each format's records and segments, ELF symbols.
#include "Host/image/image.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace kavrion::image {
namespace {

class TempFile {
 public:
  TempFile(const std::string& name, const std::string& content)
      : path_(std::filesystem::path(testing::TempDir()) / name) {
    // The stream is a temporary, closed at the end of this statement, so the content is on disk
    // before a test loads the file.
    std::ofstream(path_, std::ios::binary) << content;
  }
  ~TempFile() { std::filesystem::remove(path_); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The first record sets the upper half of the address to 0x0800. The four bytes at 0x2800 end
// where the record at 0x2804 starts, so the two must merge into one segment of six bytes at
// 0x08002800.
TEST(Image, HexWithLinearAddress_ContiguousRecordsFormOneSegment) {
  const TempFile file("linear.hex",
                      ":020000040800F2\n"
                      ":0428000001020304CA\n"
                      ":022804000506C7\n"
                      ":00000001FF\n");
  const Image image = Load(file.path());
  EXPECT_EQ(image.format, Format::IntelHex);
  ASSERT_EQ(image.segments.size(), 1u);
  EXPECT_EQ(image.segments[0].address, 0x08002800u);
  EXPECT_EQ(image.segments[0].bytes, (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6}));
}

TEST(Image, FirmwareElf_CxxFunctionFoundByPlainName) {
  const Image image = Load(KVR_FIRMWARE_DIR "/kavrion-boot.elf");
  const auto boot_task = image.SymbolAddress("BootTask");
  // Stops the test here when the symbol is missing, because the next lines dereference the
  // optional.
  ASSERT_TRUE(boot_task);
  EXPECT_GE(*boot_task, 0x08000000u);
  EXPECT_LT(*boot_task, 0x08002800u);
}

}  // namespace
}  // namespace kavrion::image
