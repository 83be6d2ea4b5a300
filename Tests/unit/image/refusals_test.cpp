// What `kavrion check` meets before anything is sent: every file that must not be flashed is
// refused with one line that names the file or the offending range and says what is wrong.
#include <gtest/gtest.h>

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
  // Load throws Error for a file it cannot read as an image; a file that loads is judged by
  // CheckLayout, of which the first problem counts. An accepted file gives an empty string, which
  // matches none of the expected messages, so it fails its case.
  try {
    const auto problems = CheckLayout(Load(file));
    return problems.empty() ? "" : problems.front().message;
  } catch (const Error& e) {
    return e.what();
  }
}

// Turns an image built in memory into file content, so that layout faults go through Save and Load
// as well. The content is read before the scratch file is removed, and the table below calls this
// for one row after another, so the fixed name can be reused.
std::string Saved(const Image& image) {
  const TempFile file("saved.hex");
  Save(image, file.path());
  return Content(file.path());
}

TEST(Refusals, EachBadInputNamesWhatIsWrong) {
  const std::string srec = Content(kBlinky + ".srec");
  // The inner find stops at the first line break, the outer one at the second, and the last + 1
  // keeps that break: the cut falls between two records, and only the missing end record can be at
  // fault.
  const std::string srec_two_records = srec.substr(0, srec.find('\n', srec.find('\n') + 1) + 1);
  struct Case {
    const char* name;
    std::string file, content;  // content empty: the file is used as it is
    std::string message;        // "{}" stands for the file's path
  };
  // In the first row the bytes before the checksum add up to 0x36, so CA would be right and CB is
  // one off. Where data crosses a limit, only the part beyond it is named: four bytes from
  // 0x0803FFFE leave two in the flash and two at 0x08040000. The running test program serves as
  // the ELF for another processor.
  const Case cases[] = {
      {"HEX with a bad record checksum", "bad.hex", ":020000040800F2\n:0428000001020304CB\n:00000001FF\n",
       "{}: line 2: checksum mismatch"},
      {"HEX cut inside a record", "cut.hex", ":020000040800F2\n:04280000010203",
       "{}: cut short: no end-of-file record (:00000001FF) after line 2"},
      {"HEX cut between records", "cut.hex", ":020000040800F2\n:0428000001020304CA\n",
       "{}: cut short: no end-of-file record (:00000001FF) after line 2"},
      {"HEX with records after its end", "tail.hex", ":00000001FF\n:0428000001020304CA\n",
       "{}: line 2: more after the end record of line 1"},
      {"S-record cut short", "cut.srec", srec_two_records, "{}: cut short: no S7, S8 or S9 end record after line 2"},
      {"S-record with a bad checksum", "bad.srec", "S307080028000506BE\nS70500000000FA\n",
       "{}: line 1: checksum mismatch"},
      {"ELF with no loadable segment", kPrograms + "/app.o", "", "{}: no loadable segment"},
      {"ELF cut short", "cut.elf", Content(kPrograms + "/app.elf").substr(0, 1000), "{}: cut short"},
      {"ELF for another processor", "/proc/self/exe", "", "{}: not a 32-bit ARM ELF file"},
      {"big-endian ELF", "be.elf",
       [] {
         std::string elf = Content(kPrograms + "/app.elf");
         // Nothing else in the file changes, so the refusal can come only from this byte.
         elf[5] = 2;  // EI_DATA: ELFDATA2MSB
         return elf;
       }(),
       "{}: a big-endian ELF file"},
      {"empty file", "empty.hex", "", "{}: is empty"},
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
    // Declared outside the if so that the scratch file lasts until Refusal has read it. It is
    // built in place with emplace, since a TempFile cannot be copied.
    std::optional<TempFile> temp;
    // Empty content normally means that the path is used as it stands, so the empty file needs its
    // own exception: without it nothing would be written and the case would meet a missing file.
    if (!c.content.empty() || c.file == "empty.hex") path = temp.emplace(c.file, c.content).path();
    std::string expected = c.message;
    // Filled in only now, because a scratch file's path carries the process number. Messages about
    // an address range have no placeholder and stay as they are.
    if (const auto at = expected.find("{}"); at != std::string::npos) expected.replace(at, 2, path.string());
    const std::string refusal = Refusal(path);
    // Only the start is compared, as some rows leave out the advice that follows.
    EXPECT_TRUE(refusal.starts_with(expected)) << c.name << "\n  got:  " << refusal << "\n  want: " << expected;
    EXPECT_EQ(refusal.find('\n'), std::string::npos) << c.name << ": one line";
  }
}

}  // namespace
}  // namespace kavrion::image
