// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
#include "Host/image/elf.h"

#include <cxxabi.h>
#include <gelf.h>
#include <libelf.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

#include <fmt/core.h>

#include "Host/image/printable.h"
#include "Host/image/segments.h"

namespace kavrion::image {

namespace {

std::string Demangle(const char* name) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status), &std::free);
  return status == 0 && out ? std::string(out.get()) : std::string(name);
}

struct LoadSegment {
  std::uint64_t offset, filesz, paddr;
};

// Where a section's bytes lie in the image: the loadable segment that holds them in the file maps
// them to its physical address, as objcopy does. Padding and headers in a segment are no section's.
std::optional<std::uint64_t> LoadAddress(const std::vector<LoadSegment>& segments, std::uint64_t offset,
                                         std::uint64_t size) {
  for (const LoadSegment& seg : segments) {
    if (offset >= seg.offset && offset - seg.offset <= seg.filesz && size <= seg.filesz - (offset - seg.offset))
      return seg.paddr + (offset - seg.offset);
  }
  return std::nullopt;
}

}  // namespace

Image ReadElf(std::span<const std::uint8_t> content, const std::string& path) {
  const auto fail = [&path](const std::string& what) { return Error(fmt::format("{}: {}", path, what)); };
  if (elf_version(EV_CURRENT) == EV_NONE) throw fail("libelf cannot be used");
  std::vector<char> copy(content.begin(), content.end());  // libelf wants a writable buffer
  std::unique_ptr<Elf, decltype(&elf_end)> elf(elf_memory(copy.data(), copy.size()), &elf_end);
  if (!elf || elf_kind(elf.get()) != ELF_K_ELF) throw fail("not a valid ELF file");
  GElf_Ehdr ehdr;
  if (gelf_getehdr(elf.get(), &ehdr) == nullptr) throw fail(fmt::format("bad ELF header ({})", elf_errmsg(-1)));
  // The byte order first: read the other way round, the processor field says nothing.
  if (ehdr.e_ident[EI_DATA] == ELFDATA2MSB) throw fail("a big-endian ELF file: the Cortex-M0 runs little-endian code");
  if (gelf_getclass(elf.get()) != ELFCLASS32 || ehdr.e_machine != EM_ARM)
    throw fail("not a 32-bit ARM ELF file: built for another processor?");

  // objcopy refuses a file whose headers or sections lie partly outside it, and so must we: what is
  // missing from the file would otherwise be missing from the image without a word.
  const auto damaged = [&fail](const std::string& what) {
    return fail(fmt::format("cut short or damaged: {}; link it again, or copy it again whole", what));
  };
  const auto past_end = [&content](std::uint64_t offset, std::uint64_t size) {
    return offset > content.size() || size > content.size() - offset;
  };
  // libelf reads no section headers that lie outside the file, so their number comes from the
  // file header; only a file with more than 0xFF00 sections keeps it in the first header instead.
  std::size_t section_count = ehdr.e_shnum;
  if (section_count == 0 && ehdr.e_shoff != 0 && elf_getshdrnum(elf.get(), &section_count) != 0)
    throw damaged(fmt::format("bad section headers ({})", elf_errmsg(-1)));
  if (section_count > 0 && past_end(ehdr.e_shoff, std::uint64_t{section_count} * ehdr.e_shentsize))
    throw damaged(fmt::format("its {} section headers at byte {} run past the end of the file ({} bytes)",
                              section_count, ehdr.e_shoff, content.size()));

  Image image;
  image.format = Format::Elf;
  image.path = path;
  std::vector<LoadSegment> loads;
  std::size_t count = 0;
  if (elf_getphdrnum(elf.get(), &count) != 0) throw fail(fmt::format("bad program headers ({})", elf_errmsg(-1)));
  for (std::size_t i = 0; i < count; ++i) {
    GElf_Phdr ph;
    if (gelf_getphdr(elf.get(), static_cast<int>(i), &ph) == nullptr)
      throw fail(fmt::format("bad program header {} ({})", i, elf_errmsg(-1)));
    if (ph.p_type != PT_LOAD || ph.p_filesz == 0) continue;
    if (ph.p_offset > content.size() || ph.p_filesz > content.size() - ph.p_offset)
      throw fail(
          fmt::format("cut short: segment {} ends at byte {} of {}", i, ph.p_offset + ph.p_filesz, content.size()));
    loads.push_back({ph.p_offset, ph.p_filesz, ph.p_paddr});
    image.program_segments.push_back({static_cast<std::uint32_t>(ph.p_paddr), static_cast<std::uint32_t>(ph.p_filesz)});
  }
  if (loads.empty()) throw fail("no loadable segment: nothing in it would go into flash");

  SegmentBuilder builder;
  std::size_t shstrndx = 0;
  if (section_count > 0 && (elf_getshdrstrndx(elf.get(), &shstrndx) != 0 || shstrndx >= section_count))
    throw damaged("the index of its section-name table is not that of a section");
  std::vector<std::optional<std::uint64_t>> section_load;  // by section index: load minus run address
  for (Elf_Scn* scn = elf_nextscn(elf.get(), nullptr); scn != nullptr; scn = elf_nextscn(elf.get(), scn)) {
    GElf_Shdr sh;
    const std::size_t index = elf_ndxscn(scn);
    if (gelf_getshdr(scn, &sh) == nullptr)
      throw damaged(fmt::format("bad header of section {} ({})", index, elf_errmsg(-1)));
    const char* name = section_count > 0 ? elf_strptr(elf.get(), shstrndx, sh.sh_name) : nullptr;
    const std::string shown = name ? Printable(name) : fmt::format("section {}", index);
    if (sh.sh_type != SHT_NOBITS && sh.sh_size > 0 && past_end(sh.sh_offset, sh.sh_size))
      throw damaged(fmt::format("{} (bytes {}-{} of the file) runs past the end of the file ({} bytes)", shown,
                                sh.sh_offset, sh.sh_offset + sh.sh_size - 1, content.size()));
    if (sh.sh_type == SHT_SYMTAB && (sh.sh_link == 0 || sh.sh_link >= section_count))
      throw damaged(fmt::format("{} names its strings in section {}, which does not exist", shown, sh.sh_link));
    if (section_load.size() <= index) section_load.resize(index + 1);
    if ((sh.sh_flags & SHF_ALLOC) == 0 || sh.sh_size == 0) continue;
    if (sh.sh_type == SHT_NOBITS) {
      const auto address = static_cast<std::uint32_t>(sh.sh_addr);
      image.nobits_sections.push_back(
          {name ? name : fmt::format("section {}", index), address, address, static_cast<std::uint32_t>(sh.sh_size)});
      continue;
    }
    const auto load = LoadAddress(loads, sh.sh_offset, sh.sh_size);
    if (!load) continue;  // in no loadable segment: not part of the image
    section_load[index] = *load - sh.sh_addr;
    builder.Add(*load, content.subspan(sh.sh_offset, sh.sh_size));
    image.sections.push_back({name ? name : fmt::format("section {}", index), static_cast<std::uint32_t>(sh.sh_addr),
                              static_cast<std::uint32_t>(*load), static_cast<std::uint32_t>(sh.sh_size)});
  }
  // Without section headers (a stripped-down file) the segments are all there is.
  if (image.sections.empty()) {
    for (const LoadSegment& seg : loads) builder.Add(seg.paddr, content.subspan(seg.offset, seg.filesz));
  }
  image.segments = builder.Take(path);

  for (Elf_Scn* scn = elf_nextscn(elf.get(), nullptr); scn != nullptr; scn = elf_nextscn(elf.get(), scn)) {
    GElf_Shdr sh;
    if (gelf_getshdr(scn, &sh) == nullptr || sh.sh_type != SHT_SYMTAB || sh.sh_entsize == 0) continue;
    Elf_Data* data = elf_getdata(scn, nullptr);
    if (data == nullptr) continue;
    const std::size_t n = data->d_size / sh.sh_entsize;
    for (std::size_t i = 0; i < n; ++i) {
      GElf_Sym sym;
      if (gelf_getsym(data, static_cast<int>(i), &sym) == nullptr) continue;
      const int type = GELF_ST_TYPE(sym.st_info);
      if (type != STT_FUNC && type != STT_OBJECT && type != STT_NOTYPE) continue;
      const char* name = elf_strptr(elf.get(), sh.sh_link, sym.st_name);
      // Mapping symbols ($t, $d) mark code and data; they name nothing. Absolute ones are the linker
      // script's (_estack, _sidata).
      if (name == nullptr || *name == '\0' || *name == '$' || sym.st_shndx == SHN_UNDEF ||
          (sym.st_shndx >= SHN_LORESERVE && sym.st_shndx != SHN_ABS))
        continue;
      // Thumb functions carry bit 0 in their value; the code itself starts at the even address.
      const auto address = static_cast<std::uint32_t>(type == STT_FUNC ? sym.st_value & ~1ull : sym.st_value);
      const auto& offset = sym.st_shndx < section_load.size() ? section_load[sym.st_shndx] : std::nullopt;
      image.symbols.push_back({Demangle(name), address,
                               offset ? static_cast<std::uint32_t>(address + *offset) : address,
                               static_cast<std::uint32_t>(sym.st_size)});
    }
  }
  return image;
}

}  // namespace kavrion::image
