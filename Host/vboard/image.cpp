/*
 * Turns the contents of a program file into a list of address-and-bytes segments, with a symbol
 * table as well when the file is an ELF. LoadImage reads the whole file, tells the format from its
 * first bytes and hands the contents to ParseElf or ParseIntelHex, or wraps a raw binary in one
 * segment itself. The parsers throw errors without a file name; LoadImage catches them and puts
 * the path in front. Symbol later looks up addresses among the names ParseElf stored.
 */
#include "Host/vboard/image.h"

#include <cxxabi.h>
#include <gelf.h>
#include <libelf.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>

#include <fmt/core.h>

namespace vboard {

namespace {

constexpr std::uint32_t kBinaryBase = 0x08000000;

// __cxa_demangle allocates its result with malloc, hence free as the deleter. A name that does not
// demangle is returned as it is; _Z8BootTaskv becomes BootTask().
std::string Demangle(const char* name) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status), &std::free);
  return status == 0 && out ? std::string(out.get()) : std::string(name);
}

unsigned HexByte(const std::string& line, std::size_t pos, unsigned line_no) {
  if (pos + 2 > line.size()) throw std::runtime_error(fmt::format("line {}: record cut short", line_no));
  unsigned value = 0;
  for (std::size_t i = pos; i < pos + 2; ++i) {
    const char c = line[i];
    value <<= 4;
    if (c >= '0' && c <= '9') value |= static_cast<unsigned>(c - '0');
    else if (c >= 'A' && c <= 'F') value |= static_cast<unsigned>(c - 'A' + 10);
    else if (c >= 'a' && c <= 'f') value |= static_cast<unsigned>(c - 'a' + 10);
    else throw std::runtime_error(fmt::format("line {}: '{}' is not a hex digit", line_no, c));
  }
  return value;
}

// Only the last segment can grow: 16 bytes at 0x08000000 followed by a record for 0x08000010
// become one segment, while a gap or a step back starts a new one.
void Append(Image& image, std::uint32_t addr, const std::uint8_t* data, std::size_t len) {
  if (len == 0) return;
  if (!image.segments.empty()) {
    Segment& last = image.segments.back();
    if (last.addr + last.bytes.size() == addr) {
      last.bytes.insert(last.bytes.end(), data, data + len);
      return;
    }
  }
  image.segments.push_back({addr, std::vector<std::uint8_t>(data, data + len)});
}

}  // namespace

std::optional<std::uint32_t> Image::Symbol(const std::string& name) const {
  // The exact name wins; "BootTask" then also finds the demangled "BootTask()". A function with
  // parameters needs them in the name.
  for (const auto& key : {name, name + "()"}) {
    if (auto it = symbols.find(key); it != symbols.end()) return it->second;
  }
  return std::nullopt;
}

Image ParseIntelHex(const std::string& text) {
  Image image;
  std::uint32_t base = 0;
  bool ended = false;
  unsigned line_no = 0;
  std::size_t pos = 0;
  while (pos < text.size() && !ended) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    ++line_no;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    if (line.empty()) continue;
    if (line[0] != ':') throw std::runtime_error(fmt::format("line {}: a record starts with ':'", line_no));
    const unsigned len = HexByte(line, 1, line_no);
    // Eleven characters are fixed: the colon, 2 for the count, 4 for the address, 2 for the type
    // and 2 for the checksum. With 16 data bytes a line has 43. The check also ensures that rec[3]
    // exists below.
    if (line.size() != 11 + 2 * len) throw std::runtime_error(fmt::format("line {}: wrong record length", line_no));
    std::vector<std::uint8_t> rec;
    unsigned sum = 0;
    for (std::size_t i = 1; i < line.size(); i += 2) {
      rec.push_back(static_cast<std::uint8_t>(HexByte(line, i, line_no)));
      sum += rec.back();
    }
    // The checksum byte is part of the sum and brings it to a multiple of 256: in :00000001FF,
    // 0x01 + 0xFF = 0x100.
    if ((sum & 0xFFu) != 0) throw std::runtime_error(fmt::format("line {}: checksum mismatch", line_no));
    const std::uint32_t offset = (rec[1] << 8) | rec[2];
    const std::uint8_t* data = rec.data() + 4;
    switch (rec[3]) {
      case 0x00: Append(image, base + offset, data, len); break;
      case 0x01: ended = true; break;
      // The base holds for the data records that follow, until the next base record. A value of
      // 0x1000 gives 0x10000 here.
      case 0x02:
        if (len != 2) throw std::runtime_error(fmt::format("line {}: bad segment address record", line_no));
        base = ((data[0] << 8) | data[1]) << 4;
        break;
      case 0x04:
        if (len != 2) throw std::runtime_error(fmt::format("line {}: bad linear address record", line_no));
        // 0x0800 gives 0x08000000. The cast comes before the shift because a value of 0x8000 or
        // more would overflow a signed int.
        base = static_cast<std::uint32_t>((data[0] << 8) | data[1]) << 16;
        break;
      case 0x03:
      case 0x05: break;  // start addresses: the core starts from the vector table instead
      default: throw std::runtime_error(fmt::format("line {}: unknown record type {:02X}", line_no, rec[3]));
    }
  }
  // Without this, a file cut off between two records would load as a shorter program.
  if (!ended) throw std::runtime_error("no end-of-file record");
  return image;
}

Image ParseElf(const std::vector<std::uint8_t>& bytes) {
  if (elf_version(EV_CURRENT) == EV_NONE) throw std::runtime_error("libelf is unusable");
  std::vector<std::uint8_t> copy = bytes;  // libelf wants a writable buffer
  Elf* elf = elf_memory(reinterpret_cast<char*>(copy.data()), copy.size());
  if (elf == nullptr) throw std::runtime_error(elf_errmsg(-1));
  // Declared after copy, so that elf_end runs before the buffer it works on is freed.
  std::unique_ptr<Elf, decltype(&elf_end)> guard(elf, &elf_end);
  GElf_Ehdr ehdr;
  if (gelf_getehdr(elf, &ehdr) == nullptr || gelf_getclass(elf) != ELFCLASS32 || ehdr.e_machine != EM_ARM)
    throw std::runtime_error("not a 32-bit ARM ELF");

  Image image;
  std::size_t count = 0;
  if (elf_getphdrnum(elf, &count) != 0) throw std::runtime_error(elf_errmsg(-1));
  for (std::size_t i = 0; i < count; ++i) {
    GElf_Phdr ph;
    if (gelf_getphdr(elf, static_cast<int>(i), &ph) == nullptr) throw std::runtime_error(elf_errmsg(-1));
    // A segment without file bytes, such as one holding only zeroed variables, has nothing to put
    // in flash.
    if (ph.p_type != PT_LOAD || ph.p_filesz == 0) continue;
    // Both terms come from 32-bit fields and are added in 64 bits, so the sum cannot wrap; without
    // this bound the copy below would read past the buffer.
    if (ph.p_offset + ph.p_filesz > bytes.size()) throw std::runtime_error("segment beyond the end of the file");
    // The load address: initialised data lives in flash and is copied to SRAM by the start-up code.
    image.segments.push_back({static_cast<std::uint32_t>(ph.p_paddr),
                              std::vector<std::uint8_t>(bytes.begin() + static_cast<long>(ph.p_offset),
                                                        bytes.begin() + static_cast<long>(ph.p_offset + ph.p_filesz))});
  }

  for (Elf_Scn* scn = elf_nextscn(elf, nullptr); scn != nullptr; scn = elf_nextscn(elf, scn)) {
    GElf_Shdr sh;
    if (gelf_getshdr(scn, &sh) == nullptr || sh.sh_type != SHT_SYMTAB) continue;
    Elf_Data* data = elf_getdata(scn, nullptr);
    const std::size_t n = sh.sh_entsize ? sh.sh_size / sh.sh_entsize : 0;
    for (std::size_t i = 0; data != nullptr && i < n; ++i) {
      GElf_Sym sym;
      if (gelf_getsym(data, static_cast<int>(i), &sym) == nullptr) continue;
      const int type = GELF_ST_TYPE(sym.st_info);
      if (type != STT_FUNC && type != STT_OBJECT && type != STT_NOTYPE) continue;
      const char* name = elf_strptr(elf, sh.sh_link, sym.st_name);
      // Mapping symbols ($t, $d) mark code and data, they name nothing.
      if (name == nullptr || *name == '\0' || *name == '$' || sym.st_shndx == SHN_UNDEF || sym.st_shndx == SHN_ABS)
        continue;
      // Thumb functions carry bit 0 in their symbol value; the address of the code has it clear.
      const auto value = static_cast<std::uint32_t>(type == STT_FUNC ? sym.st_value & ~1ull : sym.st_value);
      // emplace keeps the first value of a repeated name, such as static functions of the same
      // name in two source files.
      image.symbols.emplace(name, value);
      image.symbols.emplace(Demangle(name), value);
    }
  }
  if (image.segments.empty()) throw std::runtime_error("no loadable segment");
  return image;
}

Image LoadImage(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error(fmt::format("{}: cannot open", path));
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  try {
    if (bytes.size() >= 4 && bytes[0] == 0x7F && bytes[1] == 'E' && bytes[2] == 'L' && bytes[3] == 'F')
      return ParseElf(bytes);
    std::size_t first = 0;
    while (first < bytes.size() && (bytes[first] == ' ' || bytes[first] == '\n' || bytes[first] == '\r')) ++first;
    if (first < bytes.size() && bytes[first] == ':') return ParseIntelHex(std::string(bytes.begin(), bytes.end()));
    if (bytes.empty()) throw std::runtime_error("empty file");
    Image image;
    image.segments.push_back({kBinaryBase, std::move(bytes)});
    return image;
  } catch (const std::runtime_error& e) {
    // A failure to open is thrown outside the try with the path already in it, so the path is not
    // added twice.
    throw std::runtime_error(fmt::format("{}: {}", path, e.what()));
  }
}

}  // namespace vboard
