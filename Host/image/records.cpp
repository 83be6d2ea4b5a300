// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
#include "Host/image/records.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>

#include <fmt/core.h>
#include <srecord/input/file.h>
#include <srecord/input/file/intel.h>
#include <srecord/output/file.h>
#include <srecord/output/file/intel.h>
#include <srecord/quit.h>
#include <srecord/record.h>

#include "MemoryMap/memory_map.h"
#include "Host/image/printable.h"
#include "Host/image/segments.h"

// Debian's libsrecord-dev ships the library's Motorola classes but not their headers; these are
// the two entry points we call, as the library defines them.
namespace srecord {
class input_file_motorola : public input_file {
 public:
  static input_file::pointer create(const std::string& file_name);
};
class output_file_motorola : public output_file {
 public:
  static output_file::pointer create(const std::string& file_name);
};
}  // namespace srecord

namespace kavrion::image {

namespace {

// libsrecord reads and writes named files and reports through a quit object that ends the process.
// An anonymous in-memory file keeps the I/O (and its errors) ours, and this quit turns the
// library's refusal into an exception that unwinds back to us.
class MemoryFile {
 public:
  MemoryFile() : fd_(memfd_create("kavrion-image", MFD_CLOEXEC)) {
    if (fd_ < 0) throw Error(fmt::format("cannot make an in-memory file: {}", std::strerror(errno)));
  }
  ~MemoryFile() { close(fd_); }
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;

  std::string Name() const { return fmt::format("/proc/self/fd/{}", fd_); }
  void Put(std::span<const std::uint8_t> bytes) {
    for (std::size_t done = 0; done < bytes.size();) {
      const ssize_t n = write(fd_, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw Error(fmt::format("cannot fill an in-memory file: {}", std::strerror(errno)));
      done += static_cast<std::size_t>(n);
    }
  }
  std::vector<std::uint8_t> Get() const {
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(lseek(fd_, 0, SEEK_END)));
    if (!bytes.empty() && pread(fd_, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size()))
      throw Error(fmt::format("cannot read an in-memory file: {}", std::strerror(errno)));
    return bytes;
  }

 private:
  int fd_;
};

constexpr std::uint32_t kResetVector = USER_AREA_BASE + 4;
constexpr std::uint64_t kBoundary = 0x10000;

struct Refused {
  std::string message;
};

class ThrowingQuit : public srecord::quit {
 public:
  ThrowingQuit(std::string from, std::string to) : from_(std::move(from)), to_(std::move(to)) {}
  void message_v(const char* format, va_list args) override {
    char text[512];
    std::vsnprintf(text, sizeof text, format, args);
    // The library may quote what it found in the file, and its messages can run to two lines.
    message_ = text;
    for (std::size_t at; (at = message_.find('\n')) != std::string::npos;) {
      const std::size_t next = message_.find_first_not_of(' ', at + 1);
      message_.replace(at, next == std::string::npos ? std::string::npos : next - at, " ");
    }
    message_ = Printable(message_, 300);
    // The library names the file it read, our in-memory copy, and the line as a bare number.
    if (message_.starts_with(from_ + ": ")) {
      std::string rest = message_.substr(from_.size() + 2);
      const std::size_t digits = rest.find_first_not_of("0123456789");
      if (digits != 0 && digits != std::string::npos && rest.compare(digits, 2, ": ") == 0) rest = "line " + rest;
      message_ = to_ + ": " + rest;
    }
  }
  // Warnings are refusals too: an image the reader finds doubtful is not one to flash.
  void warning_v(const char* format, va_list args) override {
    message_v(format, args);
    exit(1);
  }
  [[noreturn]] void exit(int) override { throw Refused{message_}; }

 private:
  std::string from_, to_, message_;
};

bool IsEndRecord(std::string_view line, Format format) {
  if (format == Format::IntelHex) return line.size() >= 9 && line[0] == ':' && line.substr(7, 2) == "01";
  return line.size() >= 2 && line[0] == 'S' && line[1] >= '7' && line[1] <= '9';
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string Blanks(std::string_view blanks) {
  const auto spaces = static_cast<std::size_t>(std::count(blanks.begin(), blanks.end(), ' '));
  if (spaces == blanks.size()) return spaces == 1 ? "a space" : fmt::format("{} spaces", spaces);
  if (spaces == 0) return blanks.size() == 1 ? "a tab" : fmt::format("{} tabs", blanks.size());
  return fmt::format("{} spaces and tabs", blanks.size());
}

std::optional<std::vector<std::uint8_t>> HexBytes(std::string_view digits) {
  if (digits.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0; i < digits.size(); i += 2) {
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(digits.data() + i, digits.data() + i + 2, value, 16);
    if (ec != std::errc{} || end != digits.data() + i + 2) return std::nullopt;
    bytes.push_back(static_cast<std::uint8_t>(value));
  }
  return bytes;
}

// The library's own complaint gives two sums that are neither the file's checksum nor the one the
// record calls for; the user needs those two. A record it cannot take apart is left to the library.
void CheckChecksum(std::string_view record, Format format, const std::string& path, std::size_t line_no) {
  const bool hex = format == Format::IntelHex;
  if (record.size() < (hex ? 1u : 2u)) return;
  const auto bytes = HexBytes(record.substr(hex ? 1 : 2));
  // Intel HEX counts the data bytes only; an S-record counts address, data and checksum.
  if (!bytes || bytes->size() < (hex ? 5u : 2u) || bytes->front() + (hex ? 5u : 1u) != bytes->size()) return;
  unsigned sum = 0;
  for (std::size_t i = 0; i + 1 < bytes->size(); ++i) sum += (*bytes)[i];
  const unsigned want = (hex ? 0x100 - sum % 0x100 : ~sum) & 0xFF, have = bytes->back();
  if (have == want) return;
  throw Error(fmt::format(
      "{}: line {}: checksum mismatch: the file's record ends in checksum {:02X}, its bytes call for {:02X}; the line "
      "was changed or damaged after it was written: build or export the file again",
      path, line_no, have, want));
}

// Checks what the library takes without a word, or words badly: blanks around a record, a checksum
// mismatch, a file cut short (the library takes a file that simply stops as complete) and records
// after the end record (where the library stops reading): none may pass for a smaller image.
void CheckLines(std::span<const std::uint8_t> content, Format format, const std::string& path) {
  const std::string_view text(reinterpret_cast<const char*>(content.data()), content.size());
  std::optional<std::size_t> end_line, leading, trailing;
  std::string leading_blanks, trailing_blanks;
  std::size_t line_no = 0, records = 0, with_leading = 0, with_trailing = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t eol = text.find('\n', pos);
    if (eol == std::string_view::npos) eol = text.size();
    std::string_view line = text.substr(pos, eol - pos);
    pos = eol + 1;
    ++line_no;
    if (line.ends_with('\r')) line.remove_suffix(1);
    const std::size_t first = line.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) continue;
    if (end_line)
      throw Error(fmt::format("{}: line {}: more after the end record of line {}", path, line_no, *end_line));
    ++records;
    std::size_t last = line.size();
    while (IsBlank(line[last - 1])) --last;
    if (first > 0 && with_leading++ == 0) leading = line_no, leading_blanks = line.substr(0, first);
    if (last < line.size() && with_trailing++ == 0) trailing = line_no, trailing_blanks = line.substr(last);
    const std::string_view record = line.substr(first, last - first);
    if (IsEndRecord(record, format)) end_line = line_no;
    if (!leading && !trailing) CheckChecksum(record, format, path, line_no);
  }
  const auto others = [&](std::size_t n) {
    if (n == 1) return std::string();
    return n == records ? std::string(", as on every line")
                        : fmt::format(", as on {} of its {} record lines", n, records);
  };
  if (leading)
    throw Error(fmt::format(
        "{}: line {}: {} before the record{}; records start at the beginning of the line: remove the blanks "
        "(sed -i 's/^[[:blank:]]*//' {})",
        path, *leading, Blanks(leading_blanks), others(with_leading), path));
  if (trailing)
    throw Error(fmt::format("{}: line {}: {} after the record{}; a record ends its line: remove the blanks", path,
                            *trailing, Blanks(trailing_blanks), others(with_trailing)));
  if (end_line) return;
  throw Error(format == Format::IntelHex
                  ? fmt::format("{}: cut short: no end-of-file record (:00000001FF) after line {}", path, line_no)
                  : fmt::format("{}: cut short: no S7, S8 or S9 end record after line {}", path, line_no));
}

}  // namespace

std::vector<Segment> ReadRecords(std::span<const std::uint8_t> content, Format format, const std::string& path) {
  MemoryFile file;
  file.Put(content);
  CheckLines(content, format, path);
  ThrowingQuit quit(file.Name(), path);
  SegmentBuilder builder;
  try {
    srecord::input::pointer in = format == Format::IntelHex ? srecord::input_file_intel::create(file.Name())
                                                            : srecord::input_file_motorola::create(file.Name());
    in->set_quit(quit);
    srecord::record record;
    while (in->read(record)) {
      if (record.get_type() == srecord::record::type_data)
        builder.Add(record.get_address(), {record.get_data(), record.get_length()});
    }
  } catch (const Refused& refused) {
    throw Error(refused.message);
  }
  return builder.Take(path);
}

std::vector<std::uint8_t> WriteRecords(const std::vector<Segment>& segments, Format format, const std::string& name) {
  MemoryFile file;
  {
    srecord::output::pointer out = format == Format::IntelHex ? srecord::output_file_intel::create(file.Name())
                                                              : srecord::output_file_motorola::create(file.Name());
    out->address_length_set(4);  // flash lies above 64 KB: linear (HEX) or S3 (S-record) addresses
    const std::string title = name.substr(0, srecord::record::max_data_length);
    const srecord::record header(srecord::record::type_header, 0,
                                 reinterpret_cast<const srecord::record::data_t*>(title.data()), title.size());
    out->write_header(&header);
    // Records end at each 64 KB boundary, where HEX changes its upper address: readers that wrap
    // the 16-bit offset within a record would put the rest at the start of the same 64 KB.
    for (const Segment& seg : segments) {
      for (std::size_t done = 0; done < seg.bytes.size();) {
        const std::uint64_t at = std::uint64_t{seg.address} + done;
        const std::size_t n = std::min<std::uint64_t>(seg.bytes.size() - done, kBoundary - at % kBoundary);
        out->write_data(at, seg.bytes.data() + done, n);
        done += n;
      }
    }
    // The start address record is what ends an S-record file (HEX needs none); a program starts at
    // its reset handler.
    std::uint32_t entry = 0;
    for (const Segment& seg : segments) {
      if (seg.address <= kResetVector && kResetVector - seg.address + 4 <= seg.bytes.size()) {
        const std::uint8_t* p = seg.bytes.data() + (kResetVector - seg.address);
        entry = std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
      }
    }
    if (format == Format::SRecord || entry != 0) {
      const srecord::record start(srecord::record::type_execution_start_address, entry);
      out->write_execution_start_address(&start);
    }
  }  // the end record is written as the output closes
  return file.Get();
}

}  // namespace kavrion::image
