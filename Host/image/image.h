// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// Program images as users build them (Intel HEX, Motorola S-record, ELF, raw binary): reading,
// writing, the check against the board's memory map, and the signature word the bootloader keeps.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace kavrion::image {

struct Segment {
  std::uint32_t address;
  std::vector<std::uint8_t> bytes;
  friend bool operator==(const Segment&, const Segment&) = default;
};

enum class Format { IntelHex, SRecord, Elf, Binary };

// What an ELF tells about where its bytes came from, so that a layout problem can be named.
// Run addresses are where the program uses a thing; load addresses are where its bytes lie in the
// image (they differ for initialised data, which the start-up code copies from flash to SRAM).
struct Section {
  std::string name;
  std::uint32_t address;       // run address
  std::uint32_t load_address;  // where its bytes are in the image
  std::uint32_t size;
};
struct Symbol {
  std::string name;            // demangled where it is a C++ name ("BootTask()")
  std::uint32_t address;       // run address; a Thumb function's without bit 0
  std::uint32_t load_address;  // where its bytes are in the image; equal to address if it has none
  std::uint32_t size;
};

// An ELF's loadable segment as a tool that writes segments (a debug probe's ELF loader) writes it.
struct ProgramSegment {
  std::uint32_t address;  // physical (load) address
  std::uint32_t size;     // bytes in the file
};

struct Image {
  std::vector<Segment> segments;  // sorted by address, non-overlapping, gaps kept
  Format format = Format::Binary;
  std::string path;
  std::vector<Section> sections;  // ELF only: the sections with bytes in the image
  // ELF only: the allocated sections without bytes in the file (.bss, stack and heap reserves), at
  // their run addresses.
  std::vector<Section> nobits_sections;
  std::vector<Symbol> symbols;                   // ELF only: functions, objects and the linker script's symbols
  std::vector<ProgramSegment> program_segments;  // ELF only: the loadable segments with bytes

  // The address of a symbol: its exact name, or a C++ function of that name without arguments.
  std::optional<std::uint32_t> SymbolAddress(const std::string& name) const;
  // The bytes at [address, address + size), if the image holds every one of them.
  std::optional<std::vector<std::uint8_t>> Bytes(std::uint32_t address, std::uint32_t size) const;
};

// One line for the user: the file and what is wrong with it.
class Error : public std::runtime_error {
  using runtime_error::runtime_error;
};

// The format is found from the content, not the name. A raw binary is placed at binary_base and is
// refused without it; the other formats carry their own addresses, so binary_base does not apply
// (image.format tells which it was).
Image Load(const std::filesystem::path& file, std::optional<std::uint32_t> binary_base = std::nullopt);
// Load for content already in memory (standard input, a fuzzer); path names it in messages and
// its extension counts as a file's would.
Image Parse(std::span<const std::uint8_t> content, const std::string& path,
            std::optional<std::uint32_t> binary_base = std::nullopt);
// The format follows the extension: .hex/.ihex, .srec/.s19/.s28/.s37/.mot, .bin (the gaps filled
// with 0xFF, as erased flash reads).
void Save(const Image& image, const std::filesystem::path& file);
// The format Save writes for that name; Error when the name tells none, so that a caller can refuse
// it before any work.
Format SaveFormat(const std::filesystem::path& file);

struct Problem {
  std::string message;  // says what is wrong and what to do
};
// Empty: fine to flash on this board.
std::vector<Problem> CheckLayout(const Image& image);
// What does not stop kavrion, which writes an ELF's sections, but would trip a tool that writes its
// segments: bytes outside the application area that no section holds (ld's ELF headers).
std::vector<Problem> SegmentNotes(const Image& image);

// The image leaves the signature word to the bootloader: nothing there, filler, or the word itself.
bool LeavesSignatureWord(const Image& image);

// The word the bootloader writes at 0x080028C0 when it programs the vector table's block.
std::uint32_t SignatureWord(const Image& image);
// The image with that word in place, so that an image flashed by other means also starts.
Image Signed(const Image& image);

// The 8-bit additive checksum (XCP ADD_11) that BUILD_CHECKSUM answers.
std::uint8_t Checksum8(std::span<const std::uint8_t> bytes);

}  // namespace kavrion::image
