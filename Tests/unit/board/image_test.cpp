// The linked images as the board gets them: the bootloader's vector table and memory map, and the
// sample user program's layout at 0x08002800.
#include <fcntl.h>
#include <gelf.h>
#include <gtest/gtest.h>
#include <libelf.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

struct Section {
  std::string name;
  std::uint32_t addr, size;
  bool loaded;  // has contents in the image (not NOLOAD, not .bss)
  std::vector<std::uint8_t> bytes;
};

struct ElfImage {
  std::vector<Section> sections;
  std::map<std::string, std::uint32_t> symbols, symbol_sizes;

  std::optional<std::uint32_t> Word(std::uint32_t addr) const {
    for (const Section& s : sections) {
      if (s.loaded && addr >= s.addr && addr + 4 <= s.addr + s.size) {
        std::uint32_t v;
        std::memcpy(&v, s.bytes.data() + (addr - s.addr), 4);
        return v;
      }
    }
    return std::nullopt;
  }
  std::uint32_t Symbol(const std::string& name) const {
    auto it = symbols.find(name);
    return it == symbols.end() ? 0 : it->second;
  }
};

ElfImage Load(const std::string& path) {
  ElfImage img;
  elf_version(EV_CURRENT);
  const int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) {
    ADD_FAILURE() << "cannot open " << path << " (make firmware builds it)";
    return img;
  }
  Elf* elf = elf_begin(fd, ELF_C_READ, nullptr);
  std::size_t shstrndx = 0;
  elf_getshdrstrndx(elf, &shstrndx);
  for (Elf_Scn* scn = elf_nextscn(elf, nullptr); scn != nullptr; scn = elf_nextscn(elf, scn)) {
    GElf_Shdr sh;
    gelf_getshdr(scn, &sh);
    if (sh.sh_type == SHT_SYMTAB) {
      Elf_Data* data = elf_getdata(scn, nullptr);
      for (std::size_t i = 0; i < sh.sh_size / sh.sh_entsize; i++) {
        GElf_Sym sym;
        gelf_getsym(data, static_cast<int>(i), &sym);
        const std::string name = elf_strptr(elf, sh.sh_link, sym.st_name);
        img.symbols[name] = static_cast<std::uint32_t>(sym.st_value);
        img.symbol_sizes[name] = static_cast<std::uint32_t>(sym.st_size);
      }
    }
    if ((sh.sh_flags & SHF_ALLOC) == 0) continue;
    Section s{elf_strptr(elf, shstrndx, sh.sh_name),
              static_cast<std::uint32_t>(sh.sh_addr),
              static_cast<std::uint32_t>(sh.sh_size),
              sh.sh_type != SHT_NOBITS,
              {}};
    if (s.loaded) {
      Elf_Data* data = elf_getdata(scn, nullptr);
      const auto* p = static_cast<const std::uint8_t*>(data->d_buf);
      s.bytes.assign(p, p + data->d_size);
    }
    img.sections.push_back(std::move(s));
  }
  elf_end(elf);
  close(fd);
  return img;
}

constexpr std::uint32_t kSramBase = 0x20000000, kSramFree = 0xC0;

TEST(BootloaderImage, VectorTableHolds47WordsWithEveryHandlerInPlace) {
  const ElfImage img = Load(KVR_FIRMWARE_DIR "/kavrion-boot.elf");
  const std::uint32_t base = img.Symbol("g_pfnVectors");
  ASSERT_EQ(base, 0x08000000u);
  EXPECT_EQ(img.symbol_sizes.at("g_pfnVectors"), 47u * 4u);
  EXPECT_EQ(img.Word(base), 0x20008000u) << "initial stack pointer";
  struct Entry {
    unsigned word;
    const char* handler;  // nullptr: reserved, 0
  };
  std::vector<Entry> entries = {{1, "Reset_Handler"}, {2, "NMI_Handler"},     {3, "HardFault_Handler"},
                                {11, "SVC_Handler"},  {14, "PendSV_Handler"}, {15, "SysTick_Handler"}};
  for (unsigned w : {4u, 5u, 6u, 7u, 8u, 9u, 10u, 12u, 13u}) entries.push_back({w, nullptr});
  for (unsigned w = 16; w < 47; w++) entries.push_back({w, "Default_Handler"});
  for (const Entry& e : entries) {
    const std::uint32_t expected = e.handler == nullptr ? 0u : (img.Symbol(e.handler) | 1u);
    EXPECT_EQ(img.Word(base + 4 * e.word), expected) << "word " << e.word << " " << (e.handler ? e.handler : "");
  }
  EXPECT_NE(img.Symbol("SysTick_Handler"), img.Symbol("Default_Handler")) << "the board's own SysTick handler";
}

TEST(BootloaderImage, FitsBelowTheUserProgramAndLeavesTheFirst192BytesOfSramFree) {
  const ElfImage img = Load(KVR_FIRMWARE_DIR "/kavrion-boot.elf");
  const std::uint32_t sdata = img.Symbol("_sdata"), sidata = img.Symbol("_sidata");
  for (const Section& s : img.sections) {
    if (s.addr >= kSramBase) {
      EXPECT_GE(s.addr, kSramBase + kSramFree) << s.name;
      EXPECT_LE(s.addr + s.size, 0x20008000u) << s.name;
    } else {
      EXPECT_GE(s.addr, 0x08000000u) << s.name;
      EXPECT_LE(s.addr + s.size, 0x08002800u) << s.name;
    }
  }
  EXPECT_LE(sidata + (img.Symbol("_edata") - sdata), 0x08002800u) << ".data's initial values in flash too";
  EXPECT_EQ(img.Symbol("_estack"), 0x20008000u);
  EXPECT_EQ(img.Word(img.Symbol("SystemCoreClock")), 8'000'000u) << "initial value in .data";
}

TEST(SampleApplicationImage, OwnsA48WordVectorTableAtTheUserProgramBaseAndNothingAtItsSignature) {
  const ElfImage img = Load(KVR_FIRMWARE_DIR "/Apps/kavrion-app-blinky.elf");
  const std::uint32_t base = img.Symbol("g_pfnVectors");
  ASSERT_EQ(base, 0x08002800u);
  EXPECT_EQ(img.Word(base), 0x20008000u);
  EXPECT_EQ(img.Word(base + 4), img.Symbol("Reset_Handler") | 1u);
  EXPECT_EQ(img.Word(base + 15 * 4), img.Symbol("SysTick_Handler") | 1u) << "its own SysTick handler";
  EXPECT_EQ(img.symbol_sizes.at("g_pfnVectors"), 48u * 4u);
  for (const Section& s : img.sections) {
    if (s.loaded) {
      EXPECT_TRUE(s.addr + s.size <= base + 0xC0 || s.addr >= base + 0xC4) << s.name << " covers the signature word";
    }
    if (s.addr >= kSramBase && s.size > 0) {
      EXPECT_GE(s.addr, kSramBase + kSramFree) << s.name;
    }
  }
}

}  // namespace
