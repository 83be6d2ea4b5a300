// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
#include "Host/image/image.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include <fmt/core.h>

#include "Host/image/elf.h"
#include "Host/image/records.h"
#include "Host/image/segments.h"
#include "MemoryMap/memory_map.h"

namespace kavrion::image {

namespace {

constexpr std::uint8_t kErased = 0xFF;
constexpr std::uint64_t kLargestBinary = 16u << 20;  // 64 times the flash
// The largest file read: an ELF with the debug information of a program that fills the flash, with
// room to spare.
constexpr std::uint64_t kLargestFile = 64u << 20;

// The lambda takes an unsigned char because tolower is undefined for negative values, which bytes
// above 0x7F would be as a signed char.
std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

std::string Name(Format format) {
  switch (format) {
    case Format::IntelHex: return "Intel HEX";
    case Format::SRecord: return "an S-record file";
    case Format::Elf: return "ELF";
    case Format::Binary: return "a raw binary";
  }
  return "?";
}

// Case does not matter, so APP.HEX counts as .hex. An unknown or absent extension gives nullopt,
// which Parse accepts and SaveFormat refuses.
std::optional<Format> FormatOfExtension(const std::filesystem::path& file) {
  const std::string ext = Lower(file.extension().string());
  if (ext == ".hex" || ext == ".ihex" || ext == ".ihx") return Format::IntelHex;
  if (ext == ".srec" || ext == ".s19" || ext == ".s28" || ext == ".s37" || ext == ".mot" || ext == ".sx")
    return Format::SRecord;
  if (ext == ".elf" || ext == ".axf" || ext == ".out") return Format::Elf;
  if (ext == ".bin") return Format::Binary;
  return std::nullopt;
}

bool IsHex(std::uint8_t c) { return std::isxdigit(c) != 0; }

// Text formats are told by their first record; anything else that is not ELF is a raw binary.
Format FormatOfContent(std::span<const std::uint8_t> bytes) {
  if (bytes.size() >= 4 && bytes[0] == 0x7F && bytes[1] == 'E' && bytes[2] == 'L' && bytes[3] == 'F')
    return Format::Elf;
  // Blank space may come before the first record of a text file. The marker needs one more fitting
  // byte after it, so a lone ':' or 'S' counts as a raw binary.
  std::size_t i = 0;
  while (i < bytes.size() && (bytes[i] == ' ' || bytes[i] == '\t' || bytes[i] == '\r' || bytes[i] == '\n')) ++i;
  if (i + 1 < bytes.size() && bytes[i] == ':' && IsHex(bytes[i + 1])) return Format::IntelHex;
  if (i + 1 < bytes.size() && bytes[i] == 'S' && bytes[i + 1] >= '0' && bytes[i + 1] <= '9') return Format::SRecord;
  return Format::Binary;
}

const char* KindOf(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

// at_least: the size read so far, of a pipe that was not read to its end.
std::string TooLarge(const std::string& path, std::uint64_t size, bool at_least) {
  return fmt::format(
      "{}: {}{} MB, far more than any image for this chip holds ({} KB of flash; an ELF with its debug information "
      "takes a few MB); is it the right file? Give the .hex, or strip the ELF (arm-none-eabi-strip)",
      path, at_least ? "more than " : "", size >> 20, FLASH_SIZE / 1024);
}

// A device (/dev/zero, a serial port) is never an image and would be read without end; a pipe, as
// from <(...), is, and is read no further than the largest image.
std::vector<std::uint8_t> ReadFile(const std::filesystem::path& file) {
  // Without waiting: opening a serial port waits for its carrier, a FIFO for its writer.
  int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) throw Error(fmt::format("{}: cannot open: {}", file.string(), std::strerror(errno)));
  const auto fail = [&fd](const std::string& message) {
    close(fd);
    return Error(message);
  };
  struct stat st {};
  if (fstat(fd, &st) != 0) throw fail(fmt::format("{}: cannot read: {}", file.string(), std::strerror(errno)));
  if (!S_ISREG(st.st_mode) && !S_ISFIFO(st.st_mode))
    throw fail(fmt::format("{}: is {}, not an image file: give the .hex, .srec, .elf or .bin the build wrote",
                           file.string(), KindOf(st.st_mode)));
  if (S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) > kLargestFile)
    throw fail(TooLarge(file.string(), static_cast<std::uint64_t>(st.st_size), false));
  if (S_ISFIFO(st.st_mode)) {  // a FIFO's writer may come later, and its reader waits for it
    close(fd);
    fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw Error(fmt::format("{}: cannot open: {}", file.string(), std::strerror(errno)));
  }
  std::vector<std::uint8_t> bytes;
  std::uint8_t chunk[65536];
  for (;;) {
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw fail(fmt::format("{}: cannot read: {}", file.string(), std::strerror(errno)));
    if (n == 0) break;
    bytes.insert(bytes.end(), chunk, chunk + n);
    if (bytes.size() > kLargestFile) throw fail(TooLarge(file.string(), kLargestFile, true));
  }
  close(fd);
  return bytes;
}

void WriteFile(const std::filesystem::path& file, std::span<const std::uint8_t> bytes) {
  const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) throw Error(fmt::format("{}: cannot create: {}", file.string(), std::strerror(errno)));
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      close(fd);
      throw Error(fmt::format("{}: cannot write: {}", file.string(), std::strerror(err)));
    }
    // write() may take fewer bytes than it was offered; the loop goes on from the first byte not
    // yet written.
    done += static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write only at close, so its result counts as well.
  if (close(fd) != 0) throw Error(fmt::format("{}: cannot write: {}", file.string(), std::strerror(errno)));
}

// A binary holds one stretch of bytes: the gaps between segments become erased flash.
std::vector<std::uint8_t> Flatten(const std::vector<Segment>& segments, const std::string& path) {
  if (segments.empty()) return {};
  const std::uint32_t first = segments.front().address;
  const Segment& last = segments.back();
  // Relies on the segments being sorted, and counts in 64 bits so that data near 0xFFFFFFFF cannot
  // wrap. With 0xC0 bytes at 0x08002800 and 0x100 bytes at 0x080028C4, the size is 0xC4 + 0x100 =
  // 0x1C4, and the four bytes between them stay 0xFF.
  const std::uint64_t size = std::uint64_t{last.address} - first + last.bytes.size();
  // Data far apart (flash and SRAM, say) would make a file of gigabytes that is nearly all filler.
  if (size > kLargestBinary)
    throw Error(fmt::format("{}: the data spans 0x{:08X}-0x{:08X}, {} MB as a binary; write HEX or S-record instead",
                            path, first, std::uint64_t{last.address} + last.bytes.size() - 1, size >> 20));
  std::vector<std::uint8_t> bytes(size, kErased);
  for (const Segment& seg : segments)
    std::copy(seg.bytes.begin(), seg.bytes.end(), bytes.begin() + (seg.address - first));
  return bytes;
}

}  // namespace

std::optional<std::uint32_t> Image::SymbolAddress(const std::string& name) const {
  // The exact name is tried on the whole table before the form with "()", so a plain symbol wins
  // over a C++ function. Among equal names the first in the table counts. The result is the run
  // address.
  for (const auto& key : {name, name + "()"}) {
    for (const Symbol& sym : symbols) {
      if (sym.name == key) return sym.address;
    }
  }
  return std::nullopt;
}

std::optional<std::vector<std::uint8_t>> Image::Bytes(std::uint32_t address, std::uint32_t size) const {
  for (const Segment& seg : segments) {
    // One segment must hold the whole range; a range that crosses from one segment into the next
    // gives nullopt even if they touch. The sum is 64 bits wide, so a huge size cannot wrap and
    // pass.
    if (address >= seg.address && std::uint64_t{address - seg.address} + size <= seg.bytes.size()) {
      const auto from = seg.bytes.begin() + (address - seg.address);
      return std::vector<std::uint8_t>(from, from + size);
    }
  }
  return std::nullopt;
}

Image Load(const std::filesystem::path& file, std::optional<std::uint32_t> binary_base) {
  return Parse(ReadFile(file), file.string(), binary_base);
}

Image Parse(std::span<const std::uint8_t> content, const std::string& path, std::optional<std::uint32_t> binary_base) {
  const std::filesystem::path file(path);
  if (content.empty()) throw Error(fmt::format("{}: is empty", path));
  // Editors on Windows put a byte-order mark before the first record of a text they save.
  constexpr std::uint8_t kUtf8Mark[] = {0xEF, 0xBB, 0xBF};
  if (content.size() > 3 && std::equal(std::begin(kUtf8Mark), std::end(kUtf8Mark), content.begin())) {
    const Format text = FormatOfContent(content.subspan(3));
    if (text == Format::IntelHex || text == Format::SRecord) content = content.subspan(3);
  }
  const auto record_start = [](std::uint8_t c) { return c == ':' || c == 'S'; };
  if (content.size() >= 4 &&
      ((content[0] == 0xFF && content[1] == 0xFE && record_start(content[2]) && content[3] == 0) ||
       (content[0] == 0xFE && content[1] == 0xFF && content[2] == 0 && record_start(content[3]))))
    throw Error(fmt::format(
        "{}: is text saved as UTF-16, two bytes a character; save it again as ASCII or UTF-8 (the encoding in the "
        "editor's Save As), or convert it: iconv -f UTF-16 -t ASCII",
        path));
  const Format format = FormatOfContent(content);
  if (format == Format::Binary) {
    if (const auto named = FormatOfExtension(file); named && *named != Format::Binary)
      throw Error(fmt::format("{}: its name says {}, but its content is not", path, Name(*named)));
    if (!binary_base)
      throw Error(
          fmt::format("{}: is not Intel HEX, S-record or ELF; a raw binary needs the address it starts at (--base "
                      "0x08002800 for an application)",
                      path));
  }

  Image image;
  switch (format) {
    case Format::Elf: image = ReadElf(content, path); break;
    case Format::IntelHex:
    case Format::SRecord: image.segments = ReadRecords(content, format, path); break;
    case Format::Binary: {
      SegmentBuilder builder;
      builder.Add(*binary_base, content);
      image.segments = builder.Take(path);
      break;
    }
  }
  image.format = format;
  image.path = path;
  if (image.segments.empty()) throw Error(fmt::format("{}: holds no data", path));
  return image;
}

// ELF can be read but not written, so its extensions are refused like unknown ones.
Format SaveFormat(const std::filesystem::path& file) {
  const auto format = FormatOfExtension(file);
  if (!format || *format == Format::Elf)
    throw Error(
        fmt::format("{}: cannot tell the format to write from the name; use .hex, .srec or .bin", file.string()));
  return *format;
}

void Save(const Image& image, const std::filesystem::path& file) {
  const Format format = SaveFormat(file);
  // The bytes are complete before WriteFile truncates the target, so data too spread out for a
  // binary leaves an existing file as it was.
  WriteFile(file, format == Format::Binary ? Flatten(image.segments, file.string())
                                           : WriteRecords(image.segments, format, file.filename().string()));
}

}  // namespace kavrion::image
