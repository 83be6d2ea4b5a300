// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// What the board's memory map allows an application image to hold, and what the bootloader needs
// of it to start it.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>

#include <fmt/core.h>

#include "Host/image/image.h"
#include "Host/image/printable.h"
#include "MemoryMap/boot_ident.h"
#include "MemoryMap/memory_map.h"

namespace kavrion::image {

namespace {
constexpr std::uint32_t kUserEnd = USER_AREA_BASE + USER_AREA_SIZE - 1;  // the last byte of the flash

// The bounds are 64 bits wide so that the end of a segment reaching the top of the 32-bit address
// space does not wrap. Being inclusive, a range cannot express "empty"; zero sizes have to be
// sorted out before one is built.
struct Range {
  std::uint64_t first, last;  // inclusive
};

std::string Show(Range r) {
  return r.first == r.last ? fmt::format("0x{:08X}", r.first) : fmt::format("0x{:08X}-0x{:08X}", r.first, r.last);
}

// The overlap runs from the later start to the earlier end. For 0x100-0x2FF and 0x200-0x4FF that
// is 0x200-0x2FF; for ranges that do not meet, the start lands beyond the end and the result is
// nullopt.
std::optional<Range> Intersect(Range a, Range b) {
  const Range r{std::max(a.first, b.first), std::min(a.last, b.last)};
  return r.first <= r.last ? std::optional(r) : std::nullopt;
}

// True as soon as one byte is shared, not only when the whole range is covered. A size of 0 covers
// nothing, and testing it first keeps the "- 1" from giving an end before the start.
bool Covers(Range range, std::uint32_t address, std::uint32_t size) {
  return size != 0 && Intersect(range, {address, std::uint64_t{address} + size - 1}).has_value();
}

// Compares load addresses, because the range is about bytes in the image. Symbols of size 0 mark a
// place without holding bytes, so they are not listed.
std::vector<std::string> SymbolsAt(const Image& image, Range range) {
  std::vector<std::string> names;
  for (const Symbol& s : image.symbols) {
    if (Covers(range, s.load_address, s.size)) names.push_back(s.name);
  }
  return names;
}

// " (section .text, symbol Reset_Handler)": what an ELF has at those bytes, for the user to find.
// Symbols only where a few bytes are at stake; a whole misplaced section is named by its name.
std::string Culprits(const Image& image, Range range, bool with_symbols = false) {
  // Formats without sections and symbols end up with an empty string, and the message simply reads
  // on without the bracket.
  std::vector<std::string> names;
  for (const Section& s : image.sections) {
    if (Covers(range, s.load_address, s.size)) names.push_back("section " + Printable(s.name));
  }
  if (with_symbols) {
    for (const std::string& name : SymbolsAt(image, range)) names.push_back("symbol " + Printable(name));
  }
  if (names.empty()) return "";
  std::string out = " (" + names[0];
  for (std::size_t i = 1; i < names.size(); ++i) out += ", " + names[i];
  return out + ")";
}

// Little-endian, as the Cortex-M0 reads it: 00 80 00 20 gives 0x20008000. The vector must hold at
// least four bytes; later ones are ignored.
std::uint32_t Word(const std::vector<std::uint8_t>& bytes) {
  return std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 | std::uint32_t{bytes[2]} << 16 |
         std::uint32_t{bytes[3]} << 24;
}

// One byte within the range is enough, whereas Image::Bytes wants every byte present.
bool HoldsAny(const Image& image, Range range) {
  return std::any_of(image.segments.begin(), image.segments.end(), [&](const Segment& seg) {
    return Covers(range, seg.address, static_cast<std::uint32_t>(seg.bytes.size()));
  });
}

// Our bootloader's own image: it carries the bootloader's identification record right after its
// vector table. An application linked for 0x08000000 (CubeMX's default) has a vector table there
// but no record, and is told to move instead.
std::optional<Problem> BootloaderImage(const Image& image) {
  const auto vectors = image.Bytes(FLASH_BASE, 8);
  const auto ident = image.Bytes(BOOT_IDENT_ADDR, BOOT_IDENT_SIZE);
  if (!vectors || !ident || !std::equal(std::begin(BOOT_IDENT_MAGIC), std::end(BOOT_IDENT_MAGIC), ident->begin()))
    return std::nullopt;
  const std::uint32_t sp = Word(*vectors), reset = Word({vectors->begin() + 4, vectors->end()});
  const std::uint32_t entry = reset & ~1u;
  if (sp <= SRAM_BASE || sp > SRAM_BASE + SRAM_SIZE || (reset & 1u) == 0 || entry < FLASH_BASE ||
      entry >= USER_AREA_BASE)
    return std::nullopt;
  const std::string file = image.path.empty() ? std::string("IMAGE") : image.path;
  const auto* variant = reinterpret_cast<const char*>(ident->data() + offsetof(tBootIdent, variant));
  const std::string name(variant, strnlen(variant, sizeof tBootIdent::variant));
  // st-flash writes HEX and raw binaries; openocd every format, a raw binary at the address given.
  const std::string at = image.format == Format::Binary ? fmt::format(" 0x{:08X}", FLASH_BASE) : std::string();
  const std::string st_flash =
      image.format == Format::IntelHex ? fmt::format(", or st-flash --format ihex --reset write {}", file)
      : image.format == Format::Binary ? fmt::format(", or st-flash --reset write {} 0x{:08X}", file, FLASH_BASE)
                                       : std::string();
  return Problem{fmt::format(
      "this is the bootloader's own image{}, not an application: its vector table is at 0x{:08X}, the "
      "bootloader's identification record after it, and its reset handler 0x{:08X} lies in the bootloader's area "
      "0x{:08X}-0x{:08X}. kavrion updates "
      "the application behind the bootloader; the bootloader goes onto the board once, through its ST-LINK: "
      "openocd -f board/st_nucleo_f0.cfg -c \"program {}{} verify reset exit\"{}",
      name.empty() ? "" : " (" + Printable(name) + ")", FLASH_BASE, reset, FLASH_BASE, USER_AREA_BASE - 1, file, at,
      st_flash)};
}

std::string Size(std::uint64_t bytes) {
  std::string digits = std::to_string(bytes);
  for (std::size_t at = digits.size(); at > 3; at -= 3) digits.insert(at - 3, ",");
  return digits + " bytes";
}

void CheckAreas(const Image& image, std::vector<Problem>& problems) {
  const Range bootloader{FLASH_BASE, USER_AREA_BASE - 1}, past_flash{kUserEnd + 1ull, 0xFFFFFFFF};
  for (const Segment& seg : image.segments) {
    const Range range{seg.address, std::uint64_t{seg.address} + seg.bytes.size() - 1};
    if (const auto r = Intersect(range, bootloader)) {
      problems.push_back(
          {fmt::format("{}{}: overlaps the bootloader at 0x{:08X}-0x{:08X}; link the application "
                       "for the user area, which starts at 0x{:08X}",
                       Show(*r), Culprits(image, *r), FLASH_BASE, USER_AREA_BASE - 1, USER_AREA_BASE)});
    }
    if (const auto r = Intersect(range, {0, FLASH_BASE - 1ull})) {
      problems.push_back({fmt::format("{}{}: below the flash, outside the user area 0x{:08X}-0x{:08X}", Show(*r),
                                      Culprits(image, *r), USER_AREA_BASE, kUserEnd)});
    }
    if (const auto r = Intersect(range, past_flash)) {
      const bool just_past = r->first == kUserEnd + 1ull;
      // An image that runs on past the end is too large, unless it starts too late: both sizes tell which.
      const std::uint64_t first = image.segments.front().address;
      const std::string sizes =
          just_past && first >= USER_AREA_BASE
              ? fmt::format(
                    "; the image takes {} from 0x{:08X}, the user area holds {}{}", Size(range.last + 1 - first), first,
                    Size(USER_AREA_SIZE),
                    first == USER_AREA_BASE ? ": make the application smaller (-Os, -flto, fewer libraries)" : "")
              : std::string();
      problems.push_back(
          {fmt::format("{}{}: {}, outside the user area 0x{:08X}-0x{:08X}{}", Show(*r), Culprits(image, *r),
                       just_past ? "past the end of the flash" : "not in the flash", USER_AREA_BASE, kUserEnd, sizes)});
    }
  }
}

void CheckSignatureWord(const Image& image, std::vector<Problem>& problems) {
  const Range word{USER_SIGNATURE_ADDR, USER_SIGNATURE_ADDR + 3ull};
  if (LeavesSignatureWord(image)) return;
  // The section that lands on the word is the one to move; a CubeMX script puts .text there.
  std::string section = "the section after the vector table";
  for (const Section& s : image.sections) {
    if (!Covers(word, s.load_address, s.size)) continue;
    if (s.load_address == USER_AREA_BASE) {
      // The vector table itself runs on over the word: moving the section would change nothing.
      problems.push_back({fmt::format(
          "{}{}: the vector table ({}) has {} words; keep it to 48 (0x{:X} bytes): the bootloader copies 48 "
          "words to SRAM and stores the application's signature word right after them",
          Show(word), Culprits(image, word, true), Printable(s.name), (s.size + 3) / 4, USER_VECTOR_TABLE_SIZE)});
      return;
    }
    section = Printable(s.name);
  }
  problems.push_back({fmt::format(
      "{}{}: the bootloader stores the application's signature word there and would overwrite it; keep these 4 "
      "bytes after the 48-word vector table out of the image: in the linker script, start {} at ORIGIN(FLASH) + "
      "0xC4",
      Show(word), Culprits(image, word, true), section)});
}

void CheckVectorTable(const Image& image, std::vector<Problem>& problems) {
  // The first two words of a Cortex-M vector table: the initial stack pointer, then the reset
  // handler.
  const auto vectors = image.Bytes(USER_AREA_BASE, 8);
  if (!vectors) {
    problems.push_back(
        {fmt::format("no vector table at 0x{:08X}: the bootloader starts the application from the "
                     "initial stack pointer and reset handler there; link the application with its "
                     "vector table first, at 0x{:08X}",
                     USER_AREA_BASE, USER_AREA_BASE)});
    return;
  }
  const std::uint32_t sp = Word(*vectors);
  const std::uint32_t reset = Word({vectors->begin() + 4, vectors->end()});
  // The bootloader copies the vector table to the bottom of SRAM, so the stack must stay above it.
  const std::uint32_t stack_low = SRAM_BASE + SRAM_VECTOR_AREA_SIZE, stack_top = SRAM_BASE + SRAM_SIZE;
  // The stack grows down and the core lowers the pointer before it stores, so the address just
  // past SRAM is a valid start, while stack_low itself would put the first push into the vector
  // table's copy. For 32K of SRAM at 0x20000000, 0x20008000 passes and 0x20008004 does not.
  if (sp <= stack_low || sp > stack_top) {
    problems.push_back(
        {fmt::format("the initial stack pointer 0x{:08X} (at 0x{:08X}) does not point into SRAM "
                     "above the vector table's copy (0x{:08X}-0x{:08X})",
                     sp, USER_AREA_BASE, stack_low + 1, stack_top)});
  }
  // Bit 0 of a vector selects Thumb state and is not part of the address: 0x08003001 means code at
  // 0x08003000. The tests below run from coarse to fine, and only the first that fails is
  // reported.
  const std::uint32_t entry = reset & ~1u;
  if (entry < USER_AREA_BASE || entry > kUserEnd) {
    problems.push_back(
        {fmt::format("the reset handler 0x{:08X} (at 0x{:08X}) does not point into the user area "
                     "0x{:08X}-0x{:08X}",
                     reset, USER_AREA_BASE + 4, USER_AREA_BASE, kUserEnd)});
  } else if ((reset & 1u) == 0) {
    problems.push_back(
        {fmt::format("the reset handler 0x{:08X} (at 0x{:08X}) has bit 0 clear: the Cortex-M0 runs "
                     "only Thumb code and would fault at once",
                     reset, USER_AREA_BASE + 4)});
  } else if (!HoldsAny(image, {entry, entry + 1ull})) {
    // The address is in the user area and marked as Thumb, but falls into a gap between segments
    // or beyond the data.
    problems.push_back({fmt::format("the reset handler 0x{:08X} (at 0x{:08X}) points where the image holds nothing",
                                    reset, USER_AREA_BASE + 4)});
  }
}

// The bootloader puts the application's vector table at the bottom of SRAM before it starts it, and
// the core takes the exceptions from there: the application's data initialised over it breaks
// every interrupt.
void CheckSramVectorArea(const Image& image, std::vector<Problem>& problems) {
  const Range area{SRAM_VECTOR_AREA_BASE, SRAM_VECTOR_AREA_BASE + SRAM_VECTOR_AREA_SIZE - 1};
  std::string names;
  std::optional<Range> over;
  // Run addresses count here, not load addresses, because the clash happens in SRAM once the
  // program starts. Sections without bytes in the file belong to it too, as start-up code clears
  // .bss. An image without section information passes unchecked.
  for (const auto* list : {&image.sections, &image.nobits_sections}) {
    for (const Section& s : *list) {
      if (s.size == 0) continue;
      const auto hit = Intersect(area, {s.address, std::uint64_t{s.address} + s.size - 1});
      if (!hit) continue;
      names += (names.empty() ? "section " : ", section ") + Printable(s.name);
      // All hits are merged into one span from the lowest to the highest byte, so it may include
      // bytes between two sections that neither of them holds.
      over = over ? Range{std::min(over->first, hit->first), std::max(over->last, hit->last)} : *hit;
    }
  }
  if (!over) return;
  problems.push_back({fmt::format(
      "{} ({}): the bootloader keeps the application's vector table in SRAM 0x{:08X}-0x{:08X}, where the core "
      "takes the exceptions from, and the start-up code would overwrite it; in the linker script, start RAM at "
      "0x{:08X} (ORIGIN = 0x{:08X}, LENGTH = 32K - 0x{:X})",
      Show(*over), names, area.first, area.last, area.last + 1, area.last + 1, SRAM_VECTOR_AREA_SIZE)});
}

}  // namespace

bool LeavesSignatureWord(const Image& image) {
  const Range word{USER_SIGNATURE_ADDR, USER_SIGNATURE_ADDR + 3ull};
  if (!HoldsAny(image, word)) return true;
  const auto bytes = image.Bytes(USER_SIGNATURE_ADDR, 4);
  if (!bytes) return false;
  // The word the bootloader writes, or filler that holds nothing (an erased word in a binary,
  // padding between sections), is safe to overwrite. A symbol there is not filler.
  const std::uint32_t value = Word(*bytes);
  const bool filler = (value == 0xFFFFFFFF || value == 0) && SymbolsAt(image, word).empty();
  return value == SignatureWord(image) || filler;
}

std::vector<Problem> CheckLayout(const Image& image) {
  std::vector<Problem> problems;
  if (image.segments.empty()) return {{"the image holds no data"}};
  if (auto bootloader = BootloaderImage(image)) return {*bootloader};
  CheckAreas(image, problems);
  CheckSignatureWord(image, problems);
  CheckVectorTable(image, problems);
  CheckSramVectorArea(image, problems);
  return problems;
}

// Only the ELF reader fills program_segments, so images of other formats get no notes.
std::vector<Problem> SegmentNotes(const Image& image) {
  std::vector<Problem> notes;
  const Range user{USER_AREA_BASE, kUserEnd};
  for (const ProgramSegment& segment : image.program_segments) {
    if (segment.size == 0) continue;
    const Range whole{segment.address, std::uint64_t{segment.address} + segment.size - 1};
    auto inside = [&](std::uint64_t first, std::uint64_t last) { return first >= user.first && last <= user.last; };
    if (inside(whole.first, whole.last)) continue;
    // Sections outside the area are CheckLayout's refusals; what is left is bytes of no section.
    const bool sections_there = std::any_of(image.sections.begin(), image.sections.end(), [&](const Section& s) {
      return Covers(whole, s.load_address, s.size) &&
             !inside(s.load_address, std::uint64_t{s.load_address} + s.size - 1);
    });
    // A section that itself reaches outside has already been refused, and a note would repeat it.
    // With the area starting at 0x08002800, a segment at 0x08002780-0x080028BF whose only section
    // begins at 0x08002800 does get a note: its first 0x80 bytes belong to no section.
    if (sections_there) continue;
    notes.push_back({fmt::format(
        "a loadable segment spans {}, reaching outside the application area 0x{:08X}-0x{:08X} with bytes that no "
        "section holds (ld puts the ELF and program headers there when they fit below the first section). kavrion "
        "writes the sections only, but a tool that writes an ELF's segments (openocd's program of the .elf) would "
        "write them into the bootloader's flash: link with -Wl,-z,max-page-size=0x800 to keep them out, or give "
        "such a tool the .hex",
        Show(whole), USER_AREA_BASE, kUserEnd)});
  }
  return notes;
}

}  // namespace kavrion::image
