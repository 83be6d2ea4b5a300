#include "Host/image/records.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>

#include <fmt/core.h>
#include <srecord/input/file.h>
#include <srecord/input/file/intel.h>
#include <srecord/output/file.h>
#include <srecord/output/file/intel.h>
#include <srecord/quit.h>
#include <srecord/record.h>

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

struct Refused {
  std::string message;
};

class ThrowingQuit : public srecord::quit {
 public:
  ThrowingQuit(std::string from, std::string to) : from_(std::move(from)), to_(std::move(to)) {}
  void message_v(const char* format, va_list args) override {
    char text[512];
    std::vsnprintf(text, sizeof text, format, args);
    message_ = text;
    // The library names the file it read, which is our in-memory copy.
    for (std::size_t at; (at = message_.find(from_)) != std::string::npos;) message_.replace(at, from_.size(), to_);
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

}  // namespace

std::vector<Segment> ReadRecords(std::span<const std::uint8_t> content, Format format, const std::string& path) {
  MemoryFile file;
  file.Put(content);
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

std::vector<std::uint8_t> WriteRecords(const std::vector<Segment>& segments, Format format) {
  MemoryFile file;
  {
    srecord::output::pointer out = format == Format::IntelHex ? srecord::output_file_intel::create(file.Name())
                                                              : srecord::output_file_motorola::create(file.Name());
    out->address_length_set(4);  // flash lies above 64 KB: linear (HEX) or S3 (S-record) addresses
    out->write_header();
    for (const Segment& seg : segments) out->write_data(seg.address, seg.bytes.data(), seg.bytes.size());
  }  // the end record is written as the output closes
  return file.Get();
}

}  // namespace kavrion::image
