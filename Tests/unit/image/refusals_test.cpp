// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// What `kavrion check` meets before anything is sent: every file that must not be flashed is
// refused with one line that names the file or the offending range and says what is wrong.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "Host/image/image.h"
#include "Tests/unit/image/app_fixture.h"
#include "Tests/unit/image/files.h"

namespace kavrion::image {
namespace {

using test::App;
using test::Content;
using test::kBlinky;
using test::kPrograms;
using test::TempFile;
using test::With;

// The first refusal the user sees: from reading the file, else from the layout check.
std::string Refusal(const std::filesystem::path& file) {
  // Load throws Error for a file it cannot take as an image; one it can take goes on to the layout
  // check. No base address is passed, so a raw binary is refused in Load. An empty string means
  // both steps passed, which fails the tests' comparison with a prefix.
  try {
    const auto problems = CheckLayout(Load(file));
    return problems.empty() ? "" : problems.front().message;
  } catch (const Error& e) {
    return e.what();
  }
}

std::string Saved(const Image& image) {
  // Save overwrites the empty file, and its text is read into the result before the destructor
  // removes it. The images passed in break the layout on purpose; as text they reach the check
  // through Load, like a user's file.
  const TempFile file("saved.hex");
  Save(image, file.path());
  return Content(file.path());
}

TEST(Refusals, EachBadInputNamesWhatIsWrong) {
  const std::string srec = Content(kBlinky + ".srec");
  const std::string srec_two_records = srec.substr(0, srec.find('\n', srec.find('\n') + 1) + 1);
  struct Case {
    const char* name;
    std::string file, content;  // content empty: the file is used as it is
    std::string message;        // "{}" stands for the file's path
  };
  // The bytes of :0428000001020304 add up to 0x36, and 0x100 - 0x36 is CA, so CB is wrong; those
  // of S307080028000506 add up to 0x42, whose complement is BD. The UTF-16 text is given its
  // length, 8, because it holds zero bytes, and is split so that \0 and the digit after it are not
  // read as one escape. In twice.hex, offset 0x2802 is the third byte of the record before, 03,
  // given again as 09. Four bytes from 0x0803FFFE leave two past the flash.
  const Case cases[] = {
      {"HEX with a bad record checksum", "bad.hex", ":020000040800F2\n:0428000001020304CB\n:00000001FF\n",
       "{}: line 2: checksum mismatch: the file's record ends in checksum CB, its bytes call for CA; the line was "
       "changed or damaged after it was written: build or export the file again"},
      {"HEX with blanks before its records", "lead.hex", "  :020000040800F2\n  :0428000001020304CA\n:00000001FF\n",
       "{}: line 1: 2 spaces before the record, as on 2 of its 3 record lines; records start at the beginning of the "
       "line: remove the blanks (sed -i 's/^[[:blank:]]*//' {})"},
      {"HEX with a tab before every record", "tab.hex", "\t:0428000001020304CA\n\t:00000001FF\n",
       "{}: line 1: a tab before the record, as on every line; records start"},
      {"HEX with blanks after a record", "trail.hex", ":0428000001020304CA \r\n:00000001FF\r\n",
       "{}: line 1: a space after the record; a record ends its line: remove the blanks"},
      {"HEX saved as UTF-16", "wide.hex",
       std::string("\xFF\xFE:\0"
                   "0\0"
                   "0\0",
                   8),
       "{}: is text saved as UTF-16, two bytes a character; save it again as ASCII or UTF-8"},
      {"HEX cut inside a record", "cut.hex", ":020000040800F2\n:04280000010203",
       "{}: cut short: no end-of-file record (:00000001FF) after line 2"},
      {"HEX cut between records", "cut.hex", ":020000040800F2\n:0428000001020304CA\n",
       "{}: cut short: no end-of-file record (:00000001FF) after line 2"},
      {"HEX with records after its end", "tail.hex", ":00000001FF\n:0428000001020304CA\n",
       "{}: line 2: more after the end record of line 1"},
      {"S-record cut short", "cut.srec", srec_two_records, "{}: cut short: no S7, S8 or S9 end record after line 2"},
      {"S-record with a bad checksum", "bad.srec", "S307080028000506BE\nS70500000000FA\n",
       "{}: line 1: checksum mismatch: the file's record ends in checksum BE, its bytes call for BD"},
      {"ELF with no loadable segment", kPrograms + "/app.o", "", "{}: no loadable segment"},
      {"ELF cut short", "cut.elf", Content(kPrograms + "/app.elf").substr(0, 1000), "{}: cut short"},
      {"ELF for another processor", "/proc/self/exe", "", "{}: not a 32-bit ARM ELF file"},
      {"big-endian ELF", "be.elf",
       [] {
         std::string elf = Content(kPrograms + "/app.elf");
         // The other fields stay little-endian, so the refusal has to rest on this byte.
         elf[5] = 2;  // EI_DATA: ELFDATA2MSB
         return elf;
       }(),
       "{}: a big-endian ELF file"},
      {"empty file", "empty.hex", "", "{}: is empty"},
      {"a device that never ends", "/dev/zero", "",
       "{}: is a character device, not an image file: give the .hex, .srec, .elf or .bin the build wrote"},
      {"a directory", "/", "", "{}: is a directory, not an image file"},
      {"HEX without data", "nodata.hex", ":00000001FF\n", "{}: line 1: file contains no data"},
      {"S-record without data", "nodata.srec", "S00600004844521B\nS9030000FC\n", "{}: holds no data"},
      {"missing file", "/no/such/app.hex", "", "{}: cannot open: No such file or directory"},
      {"binary without a base address", "app.bin", "\x01\x02",
       "{}: is not Intel HEX, S-record or ELF; a raw binary needs the address it starts at (--base 0x08002800 for an "
       "application)"},
      {"named HEX, holds neither", "app.hex", "\x7F\x45\x4C", "{}: its name says Intel HEX, but its content is not"},
      {"one byte given two values", "twice.hex", ":020000040800F2\n:0428000001020304CA\n:0128020009CC\n:00000001FF\n",
       "{}: 0x08002802 is given twice, as 0x03 and as 0x09"},
      {"data past 4 GB", "wrap.srec", "S307FFFFFFFF0506F1\nS70500000000FA\n",
       "{}: data at 0xFFFFFFFF-0x100000000 runs past the 32-bit address space"},
      {"data overlapping the bootloader", "boot.hex", Saved(With(App(), 0x080027FC, {1, 2, 3, 4})),
       "0x080027FC-0x080027FF: overlaps the bootloader at 0x08000000-0x080027FF"},
      {"data at the signature word", "sig.hex", Saved(With(App(), 0x080028C0, {1, 2, 3, 4})),
       "0x080028C0-0x080028C3: the bootloader stores the application's signature word there"},
      {"data past the end of the flash", "end.hex", Saved(With(App(), 0x0803FFFE, {1, 2, 3, 4})),
       "0x08040000-0x08040001: past the end of the flash, outside the user area 0x08002800-0x0803FFFF"},
  };
  for (const Case& c : cases) {
    std::filesystem::path path = c.file;
    std::optional<TempFile> temp;
    // Empty content stands for an existing path such as /dev/zero, except for empty.hex, which has
    // to be created empty. temp lives to the end of the iteration, so the file is still there when
    // Refusal reads it.
    if (!c.content.empty() || c.file == "empty.hex") path = temp.emplace(c.file, c.content).path();
    std::string expected = c.message;
    // Loops because a message can name the file twice, as the one with the sed command does. The
    // path itself must not contain "{}", or the loop would not end.
    for (std::size_t at; (at = expected.find("{}")) != std::string::npos;) expected.replace(at, 2, path.string());
    const std::string refusal = Refusal(path);
    EXPECT_TRUE(refusal.starts_with(expected)) << c.name << "\n  got:  " << refusal << "\n  want: " << expected;
    EXPECT_EQ(refusal.find('\n'), std::string::npos) << c.name << ": one line";
  }
}

// The file header's and section headers' fields, for spoiling a linked ELF.
struct ElfFile {
  std::string bytes;
  // Reads little-endian, for sizes up to 4. The cast to uint8_t comes first because char may be
  // signed: 0xC4 would otherwise widen to 0xFFFFFFC4 and set the bits above it.
  std::uint32_t Get(std::size_t at, std::size_t size) const {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < size; ++i) v |= std::uint32_t{static_cast<std::uint8_t>(bytes[at + i])} << (8 * i);
    return v;
  }
  // Writes the low bytes of v, lowest first: Put(0x20, 4, 0x100000) leaves 00 00 10 00.
  void Put(std::size_t at, std::size_t size, std::uint32_t v) {
    for (std::size_t i = 0; i < size; ++i) bytes[at + i] = static_cast<char>(v >> (8 * i));
  }
  // The table's start is read from the bytes at each call, so headers must be looked up before the
  // field at 0x20 is spoiled.
  std::size_t Header(std::size_t index) const { return Get(0x20, 4) + 40 * index; }  // e_shoff, 40-byte headers
  // The index of the section of that name, through the section-name table.
  std::size_t Section(const std::string& name) const {
    const std::size_t names = Get(Header(Get(0x32, 2)) + 16, 4);  // e_shstrndx's sh_offset
    // Starts at 1 because header 0 is ELF's reserved null entry.
    for (std::size_t i = 1; i < Get(0x30, 2); ++i) {
      // A header's first field is its name's offset in the name table. Comparing one byte more
      // than the name takes in the closing zero, so .text does not match .text.startup.
      if (bytes.compare(names + Get(Header(i), 4), name.size() + 1, name.c_str(), name.size() + 1) == 0) return i;
    }
    // ASSERT_ macros cannot be used in a function that returns a value, so the failure is recorded
    // and the run goes on with the null header.
    ADD_FAILURE() << "no section " << name;
    return 0;
  }
};

// A damaged ELF loses nothing in silence: every file objcopy refuses is refused, and before the
// layout check can take what is left for an image (a section of initial data dropped, the program
// flashed, signed and started without it).
TEST(Refusals, DamagedElf_RefusedWhereObjcopyRefusesIt) {
  constexpr std::size_t kSize = 20, kOffset = 16, kLink = 24;  // sh_size, sh_offset, sh_link
  struct Case {
    const char* name;
    std::function<void(ElfFile&)> spoil;
    std::string message;  // after "{path}: cut short or damaged: "
  };
  // The linked file has 8 sections, so 50 is no valid index. 0x100000 shows up in the message as
  // 1048576 and 0x7FFF as 32767. Dropping the last 20 bytes takes away half a header's length.
  const Case cases[] = {
      {"initial data running past the end", [](ElfFile& f) { f.Put(f.Header(f.Section(".data")) + kSize, 4, 0x10000); },
       ".data (bytes "},
      {"code starting past the end", [](ElfFile& f) { f.Put(f.Header(f.Section(".text")) + kOffset, 4, 0x100000); },
       ".text (bytes 1048576-"},
      {"vector table one byte past the end",
       [](ElfFile& f) {
         const std::size_t h = f.Header(f.Section(".isr_vector"));
         // Makes offset + size come to the file's size + 1: in a file of 5000 bytes with the table
         // at 4096, the size would be 905 and the end 5001.
         f.Put(h + kSize, 4, static_cast<std::uint32_t>(f.bytes.size() - f.Get(h + kOffset, 4) + 1));
       },
       ".isr_vector (bytes "},
      {"symbol table running past the end",
       [](ElfFile& f) { f.Put(f.Header(f.Section(".symtab")) + kSize, 4, 0x10000); }, ".symtab (bytes "},
      {"symbol table's strings in no section", [](ElfFile& f) { f.Put(f.Header(f.Section(".symtab")) + kLink, 4, 50); },
       ".symtab names its strings in section 50, which does not exist"},
      {"section headers past the end", [](ElfFile& f) { f.Put(0x20, 4, 0x100000); }, "its 8 section headers at byte"},
      {"more section headers than the file holds", [](ElfFile& f) { f.Put(0x30, 2, 0x7FFF); },
       "its 32767 section headers at byte"},
      {"section headers cut short", [](ElfFile& f) { f.bytes.resize(f.bytes.size() - 20); }, "its 8 section headers"},
      {"section-name table index out of range", [](ElfFile& f) { f.Put(0x32, 2, 50); },
       "the index of its section-name table is not that of a section"},
  };
  for (const Case& c : cases) {
    ElfFile elf{Content(kPrograms + "/app.elf")};
    // Header() steps by a fixed 40, so the file's own entry size must agree before a header is
    // edited.
    ASSERT_EQ(elf.Get(0x2E, 2), 40u) << "32-bit section headers";
    c.spoil(elf);
    // out is created empty so that its destructor clears away what objcopy may write there.
    const TempFile file("damaged.elf", elf.bytes), out("objcopy.hex");
    // The paths go to the shell unquoted and so must hold no blanks. objcopy's own complaint is
    // dropped; its exit status is the answer.
    const std::string objcopy =
        std::string(KVR_OBJCOPY) + " -O ihex " + file.path().string() + " " + out.path().string() + " 2>/dev/null";
    EXPECT_NE(std::system(objcopy.c_str()), 0) << c.name << ": objcopy takes it";
    const std::string want = file.path().string() + ": cut short or damaged: " + c.message;
    const std::string got = Refusal(file.path());
    EXPECT_TRUE(got.starts_with(want)) << c.name << "\n  got:  " << got << "\n  want: " << want;
    // The prefix above stops before the end of the message, so the closing advice is checked on
    // its own.
    EXPECT_TRUE(got.ends_with("; link it again, or copy it again whole")) << got;
  }
}

// A file far larger than any image is refused from its size, before a byte of it is read: a sparse
// file of 3 GB costs no disk and would cost twice its size in memory.
TEST(Refusals, FileFarLargerThanAnyImage_RefusedFromItsSize) {
  const TempFile file("huge.hex", ":00000001FF\n");
  // The ull is needed because 3 << 30 does not fit a 32-bit int; 3 * 1024 MB gives the 3072 in the
  // message. The file still opens with a HEX end record, which alone is refused for holding no
  // data, so the size message shows which check came first.
  std::filesystem::resize_file(file.path(), 3ull << 30);
  EXPECT_EQ(Refusal(file.path()),
            file.path().string() +
                ": 3072 MB, far more than any image for this chip holds (256 KB of flash; an ELF with its debug "
                "information takes a few MB); is it the right file? Give the .hex, or strip the ELF "
                "(arm-none-eabi-strip)");
}

}  // namespace
}  // namespace kavrion::image
