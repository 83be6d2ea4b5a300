// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// The layout check: what may be flashed on this board, and a way out named for what may not.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Host/image/image.h"
#include "Tests/unit/image/app_fixture.h"
#include "Tests/unit/image/files.h"

namespace kavrion::image {
namespace {

using test::App;
using test::kBlinky;
using test::kCode;
using test::kPrograms;
using test::kSignature;
using test::kUserBase;
using test::PutWord;
using test::With;

// The index counts words of the vector table, which App() keeps in segments[0] from 0x08002800: 0
// is the initial stack pointer, 1 the reset handler, whose word the messages place at 0x08002804.
// PutWord checks no bounds, so the index must stay below 48 (0xC0 bytes).
Image WithVector(std::size_t index, std::uint32_t value) {
  Image image = App();
  PutWord(image.segments[0].bytes, 4 * index, value);
  return image;
}

// An ELF's data in SRAM: `data` with its initial values in flash, `bss` without bytes.
Image WithRam(const Section& data, const Section& bss) {
  // The segments stay those of App(), so .data's load address 0x08002A00 has no bytes behind it,
  // and the format stays Intel HEX. A verdict on SRAM can therefore come only from the two section
  // lists.
  Image image = App();
  image.sections.push_back(data);
  image.nobits_sections.push_back(bss);
  return image;
}

// Keeps the order in which CheckLayout reports, since the tests below pick messages by position.
std::vector<std::string> Messages(const Image& image) {
  std::vector<std::string> out;
  for (const Problem& p : CheckLayout(image)) out.push_back(p.message);
  return out;
}

TEST(Layout, ImagesLaidOutForTheBootloader_HaveNoProblem) {
  // Several of these sit one step inside a limit that the next test crosses. The vector table's
  // copy fills SRAM 0x20000000-0x200000BF, and a Cortex-M push first lowers the stack pointer by
  // 4: from 0x200000C4 the first word goes to 0x200000C0, just above the copy, while from
  // 0x200000C0 it would go to 0x200000BC, inside it.
  std::vector<std::pair<std::string, Image>> images = {
      {"in-memory app", App()},
      {"app at both ends of the user area", With(App(), 0x0803FFFF, {1})},
      {"signed", Signed(App())},
      {"erased word at the signature (a gap-filled binary)", With(App(), kSignature, {0xFF, 0xFF, 0xFF, 0xFF})},
      {"zero filler at the signature, no symbol", With(App(), kSignature, {0, 0, 0, 0})},
      {"stack pointer one word above the vector table's copy", WithVector(0, 0x200000C4)},
      {"linked with the word left out", Load(kPrograms + "/app.elf")},
      {"data and bss right above the vector table's copy",
       WithRam({".data", 0x200000C0, 0x08002A00, 4}, {".bss", 0x200000C4, 0x200000C4, 0x100})},
  };
  for (const char* ext : {".hex", ".srec", ".elf"}) images.emplace_back(kBlinky + ext, Load(kBlinky + ext));
  images.emplace_back("blinky.bin", Load(kBlinky + ".bin", kUserBase));
  images.emplace_back("blinky signed", Signed(Load(kBlinky + ".hex")));
  // Comparing with an empty list, rather than asking whether it is empty, makes a failure print
  // the unexpected messages.
  for (const auto& [name, image] : images) EXPECT_EQ(Messages(image), std::vector<std::string>{}) << name;
}

// The start of the bootloader's own image: its vector table and its identification record.
Image Bootloader(Format format, const char* path) {
  Image image;
  // 48 vector words and then 80 bytes for the record, zero until filled in below: the image runs
  // 0x08000000-0x0800010F.
  std::vector<std::uint8_t> vectors(0xC0 + 80, 0);
  PutWord(vectors, 0, 0x20008000);
  // Bit 0 is the Thumb bit, so the handler's code starts at 0x0800039A; the message quotes the
  // word as it stands.
  PutWord(vectors, 4, 0x0800039B);
  // The record begins at 0x080000C0 with its four-byte mark, and the name follows at 0x080000E8.
  // The name is copied without a terminator; the zeros already there end it.
  std::copy_n("KVID", 4, vectors.begin() + 0xC0);
  std::copy_n("kavrion-boot", 12, vectors.begin() + 0xC0 + 0x28);
  image.segments = {{0x08000000, vectors}};
  // Both shape the message: the path goes into the suggested commands, and for Format::Binary
  // these also carry the address 0x08000000.
  image.format = format;
  image.path = path;
  return image;
}

TEST(Layout, EachFaultIsNamedWithItsRange) {
  struct Case {
    const char* name;
    Image image;
    std::string message;  // the one problem, from its start
  };
  // Apart from the two bootloader images, these are App() with one thing changed. 17 bytes from
  // 0x0803FFF0 end at 0x08040000, one past the area: 0x08040000 - 0x08002800 is 251,904 bytes, the
  // image spans 251,905, and the range names just the byte outside. One byte at kSignature + 3 is
  // reported as the whole word. The .data and .bss at 0x20000000-0x20000203 give one problem, cut
  // to the copy's end at 0x200000BF. Handler 0x08003001 is in the user area, but the code ends at
  // 0x08002909.
  const Case cases[] = {
      {"one byte below the user area", With(App(), 0x080027FF, {1}),
       "0x080027FF: overlaps the bootloader at 0x08000000-0x080027FF; link the application for the user area, "
       "which starts at 0x08002800"},
      {"one byte past the flash", With(App(), 0x08040000, {1}), "0x08040000: past the end of the flash"},
      {"an image one byte larger than the user area", With(App(), 0x0803FFF0, std::vector<std::uint8_t>(17, 0)),
       "0x08040000: past the end of the flash, outside the user area 0x08002800-0x0803FFFF; the image takes "
       "251,905 bytes from 0x08002800, the user area holds 251,904 bytes: make the application smaller"},
      {"the bootloader's own image", Bootloader(Format::IntelHex, "kavrion-boot.hex"),
       "this is the bootloader's own image (kavrion-boot), not an application: its vector table is at 0x08000000, the "
       "bootloader's identification record after it, and its reset handler 0x0800039B lies in the bootloader's area "
       "0x08000000-0x080027FF. kavrion updates the application behind the bootloader; the bootloader goes onto the "
       "board once, through its ST-LINK: openocd -f board/st_nucleo_f0.cfg -c \"program kavrion-boot.hex verify "
       "reset exit\", or st-flash --format ihex --reset write kavrion-boot.hex"},
      {"the bootloader's own raw binary, which the tools write at an address",
       Bootloader(Format::Binary, "kavrion-boot.bin"),
       "this is the bootloader's own image (kavrion-boot), not an application: its vector table is at 0x08000000, the "
       "bootloader's identification record after it, and its reset handler 0x0800039B lies in the bootloader's area "
       "0x08000000-0x080027FF. kavrion updates the application behind the bootloader; the bootloader goes onto the "
       "board once, through its ST-LINK: openocd -f board/st_nucleo_f0.cfg -c \"program kavrion-boot.bin 0x08000000 "
       "verify reset exit\", or st-flash --reset write kavrion-boot.bin 0x08000000"},
      {"data in SRAM", With(App(), 0x20000000, {1, 2}), "0x20000000-0x20000001: not in the flash"},
      {"data below the flash", With(App(), 0x00000000, {1}), "0x00000000: below the flash"},
      {"one byte of the signature word", With(App(), kSignature + 3, {0}),
       "0x080028C0-0x080028C3: the bootloader stores the application's signature word there"},
      {"a word at the signature that is neither filler nor the signature", With(App(), kSignature, {1, 0, 0, 0}),
       "0x080028C0-0x080028C3: the bootloader stores"},
      {"no vector table",
       [] {
         Image image = App();
         // Leaves the code at 0x08002900. The missing stack pointer and reset handler must not
         // bring problems of their own beside the missing table.
         image.segments.erase(image.segments.begin());
         return image;
       }(),
       "no vector table at 0x08002800"},
      {"stack pointer in flash", WithVector(0, 0x08002800), "the initial stack pointer 0x08002800 (at 0x08002800)"},
      {"stack pointer past SRAM", WithVector(0, 0x20008004), "the initial stack pointer 0x20008004"},
      {"stack pointer on the vector table's copy", WithVector(0, 0x200000C0), "the initial stack pointer 0x200000C0"},
      {"reset handler in the bootloader", WithVector(1, 0x08000101),
       "the reset handler 0x08000101 (at 0x08002804) does not point into the user area"},
      {"reset handler past the flash", WithVector(1, 0x08040001),
       "the reset handler 0x08040001 (at 0x08002804) does not point into the user area"},
      {"reset handler without the Thumb bit", WithVector(1, kCode),
       "the reset handler 0x08002900 (at 0x08002804) has bit 0 clear"},
      {"data and bss on the vector table's copy in SRAM",
       WithRam({".data", 0x20000000, 0x08002A00, 4}, {".bss", 0x20000004, 0x20000004, 0x200}),
       "0x20000000-0x200000BF (section .data, section .bss): the bootloader keeps the application's vector table "
       "in SRAM 0x20000000-0x200000BF, where the core takes the exceptions from, and the start-up code would "
       "overwrite it; in the linker script, start RAM at 0x200000C0 (ORIGIN = 0x200000C0, LENGTH = 32K - 0xC0)"},
      {"the last byte of bss on the copy",
       WithRam({".data", 0x200000C0, 0x08002A00, 4}, {".bss", 0x200000B0, 0x200000B0, 0x10}),
       "0x200000B0-0x200000BF (section .bss): the bootloader keeps"},
      {"reset handler where the image holds nothing", WithVector(1, 0x08003001),
       "the reset handler 0x08003001 (at 0x08002804) points where the image holds nothing"},
  };
  for (const Case& c : cases) {
    const auto messages = Messages(c.image);
    // One fault must not set off follow-up messages, so a second problem fails like none at all.
    // The assertion also guards messages[0], and it ends the test: the cases after a wrong count
    // do not run.
    ASSERT_EQ(messages.size(), 1u) << c.name << ": " << ::testing::PrintToString(messages);
    EXPECT_TRUE(messages[0].starts_with(c.message)) << c.name << "\n  got:  " << messages[0];
  }
}

// An application linked for a chip without a bootloader looks like one at its start; only ours
// carries the bootloader's station id, and only it is sent to the debug probe.
TEST(Layout, ApplicationLinkedAtTheFlashStart_ToldToMoveNotCalledABootloader) {
  Image image = App();
  // Moves the table alone. With the handler at 0x08000100 the start resembles Bootloader(), but
  // the segment ends after 0xC0 bytes, where the record would begin.
  image.segments[0].address = 0x08000000;
  PutWord(image.segments[0].bytes, 4, 0x08000101);
  const auto messages = Messages(image);
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages[0],
            "0x08000000-0x080000BF: overlaps the bootloader at 0x08000000-0x080027FF; link the application for the "
            "user area, which starts at 0x08002800");
}

// A CubeMX linker script moved to 0x08002800 starts .text right after the 48-word vector table.
TEST(Layout, CubeMxLayout_RefusedNamingTheSectionAndSymbolToMove) {
  const auto messages = Messages(Load(kPrograms + "/cubemx.elf"));
  // 48 words take 0xC0 bytes, so .text and Reset_Handler begin at 0x080028C0, on the signature
  // word; a start at 0xC4 leaves its four bytes free.
  ASSERT_EQ(messages.size(), 1u) << ::testing::PrintToString(messages);
  EXPECT_EQ(messages[0],
            "0x080028C0-0x080028C3 (section .text, symbol Reset_Handler): the bootloader stores the application's "
            "signature word there and would overwrite it; keep these 4 bytes after the 48-word vector table out of "
            "the image: in the linker script, start .text at ORIGIN(FLASH) + 0xC4");
}

// A vector table longer than the bootloader copies covers the word itself: the fix is its length,
// not moving a section after it.
TEST(Layout, VectorTableLongerThan48Words_RefusedNamingItsLength) {
  Image image = With(App(), kSignature, {1, 2, 3, 4});
  // 0x100 bytes are 64 words, so the section runs to 0x080028FF, over the word at 0x080028C0.
  image.sections.insert(image.sections.begin(), {".isr_vector", 0x08002800, 0x08002800, 0x100});
  const auto messages = Messages(image);
  ASSERT_EQ(messages.size(), 1u) << ::testing::PrintToString(messages);
  EXPECT_EQ(messages[0],
            "0x080028C0-0x080028C3 (section .isr_vector): the vector table (.isr_vector) has 64 words; keep it to "
            "48 (0xC0 bytes): the bootloader copies 48 words to SRAM and stores the application's signature word "
            "right after them");
}

// Filler is only filler where no symbol lies: a zero word of code or data at the signature is not.
TEST(Layout, ZeroWordOfASymbolAtTheSignature_Refused) {
  Image image = With(App(), kSignature, {0, 0, 0, 0});
  // Covers 0x080028C0-0x080028C7. The same zero word without a symbol passes in the first test, so
  // the symbol alone makes the difference.
  image.symbols.push_back({"table", kSignature, kSignature, 8});
  const auto messages = Messages(image);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_TRUE(messages[0].starts_with("0x080028C0-0x080028C3 (symbol table): ")) << messages[0];
}

// Section and symbol names come from the file: they must not break the line or reach the terminal
// as control codes.
TEST(Layout, NamesFromTheFile_ShownPrintableOnOneLine) {
  Image image = With(App(), kSignature, {1, 2, 3, 4});
  // The newline and the escape byte must come out as \x0A and \x1B, while the printable [2J stays.
  // The symbol's one accented letter is two UTF-8 bytes, each written out.
  image.sections.push_back({".text\n\x1B[2J", kSignature, kSignature, 4});
  image.symbols.push_back({"f\xC3\xA9", kSignature, kSignature, 4});
  const auto messages = Messages(image);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_TRUE(messages[0].starts_with(
      "0x080028C0-0x080028C3 (section .text\\x0A\\x1B[2J, symbol f\\xC3\\xA9): the bootloader stores"))
      << messages[0];
  // The advice repeats the section name, so it needs the same escaping as the range at the front.
  EXPECT_TRUE(messages[0].ends_with("start .text\\x0A\\x1B[2J at ORIGIN(FLASH) + 0xC4")) << messages[0];
}

TEST(Layout, ProblemsInAddressOrder_AllReported) {
  // The reset handler's word at 0x08002804 lies between the two stray bytes, yet its problem is
  // expected last: the ranges come first, by address, and the vectors after them.
  Image image = With(With(WithVector(1, 0x08000101), 0x08001000, {1}), 0x08040000, {2});
  const auto messages = Messages(image);
  ASSERT_EQ(messages.size(), 3u) << ::testing::PrintToString(messages);
  EXPECT_TRUE(messages[0].starts_with("0x08001000: overlaps the bootloader"));
  EXPECT_TRUE(messages[1].starts_with("0x08040000: past the end"));
  EXPECT_TRUE(messages[2].starts_with("the reset handler 0x08000101"));
}

}  // namespace
}  // namespace kavrion::image
