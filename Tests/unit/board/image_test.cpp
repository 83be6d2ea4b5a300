// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// The linked images as the board gets them: the bootloader's vector table and memory map, and the
// sample user program's layout at 0x08002800.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "Host/image/image.h"

namespace {

using kavrion::image::Image;
using kavrion::image::Section;

// The linked image through the host programs' own reader: sections at their run addresses, and
// the words a run address holds, found where the image keeps their bytes.
struct ElfImage {
  // An image that failed to load stays empty here: symbols then read as address 0 and words as
  // absent, so the checks that follow fail instead of crashing.
  Image image;

  // Sections without bytes in the image, such as zeroed data, still take up SRAM, so the memory
  // map checks need both lists together.
  std::vector<Section> AllSections() const {
    std::vector<Section> all = image.sections;
    all.insert(all.end(), image.nobits_sections.begin(), image.nobits_sections.end());
    return all;
  }
  // Goes from the run address to the load address, because initialised data runs in SRAM while the
  // image keeps its bytes in flash. Gives nullopt when no section with bytes holds all four bytes
  // of the word.
  std::optional<std::uint32_t> Word(std::uint32_t run_address) const {
    for (const Section& s : image.sections) {
      if (run_address < s.address || run_address + 4 > s.address + s.size) continue;
      const auto bytes = image.Bytes(s.load_address + (run_address - s.address), 4);
      if (!bytes) return std::nullopt;
      std::uint32_t v;
      std::memcpy(&v, bytes->data(), 4);
      return v;
    }
    return std::nullopt;
  }
  // A function's address with its Thumb bit clear, as the image library gives it.
  std::uint32_t Symbol(const std::string& name) const { return image.SymbolAddress(name).value_or(0); }
  // Takes the first symbol of that name and gives 0 for an unknown one, which cannot pass for a
  // table's size.
  std::uint32_t SymbolSize(const std::string& name) const {
    for (const auto& s : image.symbols)
      if (s.name == name) return s.size;
    return 0;
  }
};

// A missing or unreadable image is recorded as a failure without ending the test, and the caller
// goes on with an empty one.
ElfImage Load(const std::string& path) {
  try {
    return {kavrion::image::Load(path)};
  } catch (const kavrion::image::Error& e) {
    ADD_FAILURE() << e.what() << " (make firmware builds it)";
    return {};
  }
}

// 0xC0 bytes are 48 words, the room the user program's vector table takes when it is copied to the
// start of SRAM.
constexpr std::uint32_t kSramBase = 0x20000000, kSramFree = 0xC0;

TEST(BootloaderImage, VectorTableHolds47WordsWithEveryHandlerInPlace) {
  const ElfImage img = Load(KVR_FIRMWARE_DIR "/kavrion-boot.elf");
  const std::uint32_t base = img.Symbol("g_pfnVectors");
  ASSERT_EQ(base, 0x08000000u);
  EXPECT_EQ(img.SymbolSize("g_pfnVectors"), 47u * 4u);
  EXPECT_EQ(img.Word(base), 0x20008000u) << "initial stack pointer";
  struct Entry {
    unsigned word;
    const char* handler;  // nullptr: reserved, 0
  };
  // Words 0 to 15 belong to the core, and word 0, the stack pointer, is checked above. The
  // interrupts fill words 16 to 46, which makes 47 words in all.
  std::vector<Entry> entries = {{1, "Reset_Handler"}, {2, "NMI_Handler"},     {3, "HardFault_Handler"},
                                {11, "SVC_Handler"},  {14, "PendSV_Handler"}, {15, "SysTick_Handler"}};
  for (unsigned w : {4u, 5u, 6u, 7u, 8u, 9u, 10u, 12u, 13u}) entries.push_back({w, nullptr});
  for (unsigned w = 16; w < 47; w++) entries.push_back({w, "Default_Handler"});
  for (const Entry& e : entries) {
    // A vector must have its Thumb bit set, and Symbol gives the address with the bit clear. A
    // handler missing from the image would give an expected value of 1, which no real entry
    // matches.
    const std::uint32_t expected = e.handler == nullptr ? 0u : (img.Symbol(e.handler) | 1u);
    EXPECT_EQ(img.Word(base + 4 * e.word), expected) << "word " << e.word << " " << (e.handler ? e.handler : "");
  }
  // If SysTick_Handler were only an alias of Default_Handler, both would have one address and the
  // loop above would still pass.
  EXPECT_NE(img.Symbol("SysTick_Handler"), img.Symbol("Default_Handler")) << "the board's own SysTick handler";
}

TEST(BootloaderImage, FitsBelowTheUserProgramAndLeavesTheFirst192BytesOfSramFree) {
  const ElfImage img = Load(KVR_FIRMWARE_DIR "/kavrion-boot.elf");
  const std::uint32_t sdata = img.Symbol("_sdata"), sidata = img.Symbol("_sidata");
  for (const Section& s : img.AllSections()) {
    if (s.address >= kSramBase) {
      EXPECT_GE(s.address, kSramBase + kSramFree) << s.name;
      EXPECT_LE(s.address + s.size, 0x20008000u) << s.name;
    } else {
      EXPECT_GE(s.address, 0x08000000u) << s.name;
      EXPECT_LE(s.address + s.size, 0x08002800u) << s.name;
    }
  }
  // The loop sees .data only at its SRAM address, so the end of its flash copy is worked out here:
  // its load start plus its length.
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
  EXPECT_EQ(img.SymbolSize("g_pfnVectors"), 48u * 4u);
  for (const Section& s : img.image.sections) {
    // The signature word lies right behind the 48-word table, at base + 0xC0 to base + 0xC3. Load
    // addresses count here, since it is the flash contents that must leave the word free.
    EXPECT_TRUE(s.load_address + s.size <= base + 0xC0 || s.load_address >= base + 0xC4)
        << s.name << " covers the signature word";
  }
  for (const Section& s : img.AllSections()) {
    if (s.address >= kSramBase) {
      EXPECT_GE(s.address, kSramBase + kSramFree) << s.name;
    }
  }
}

}  // namespace
