// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
#include "Host/vboard/registers.h"

#include <fmt/core.h>

namespace vboard {

namespace {

// The offset counts from the base of the block that holds the entry, which lets the GPIO ports
// share one list. Only the name's pointer is stored, so it must point to text that lives as long
// as the table, such as a literal.
struct Reg {
  std::uint32_t offset;
  const char* name;
};
// Covers the addresses from base up to, but not including, base + size. regs may be empty or have
// gaps; RegisterName then falls back to the block name and offset.
struct Block {
  const char* name;
  std::uint32_t base, size;
  std::vector<Reg> regs;
};

// Register offsets from RM0091 (and the Cortex-M0 manual for the private peripheral bus).
const std::vector<Reg> kGpio = {{0x00, "MODER"}, {0x04, "OTYPER"}, {0x08, "OSPEEDR"}, {0x0C, "PUPDR"},
                                {0x10, "IDR"},   {0x14, "ODR"},    {0x18, "BSRR"},    {0x1C, "LCKR"},
                                {0x20, "AFRL"},  {0x24, "AFRH"},   {0x28, "BRR"}};

std::vector<Reg> CanRegs() {
  std::vector<Reg> r = {{0x000, "MCR"},  {0x004, "MSR"},   {0x008, "TSR"}, {0x00C, "RF0R"}, {0x010, "RF1R"},
                        {0x014, "IER"},  {0x018, "ESR"},   {0x01C, "BTR"}, {0x200, "FMR"},  {0x204, "FM1R"},
                        {0x20C, "FS1R"}, {0x214, "FFA1R"}, {0x21C, "FA1R"}};
  // The position in this list gives the address, so the order matters and no name may be left out.
  // Four registers for each of three transmit mailboxes come first, then four for each of two
  // receive FIFOs: index 12, RI0R, lands at 0x180 + 48 = 0x1B0.
  static const char* const kMailbox[] = {"TI0R",  "TDT0R", "TDL0R", "TDH0R", "TI1R",  "TDT1R", "TDL1R",
                                         "TDH1R", "TI2R",  "TDT2R", "TDL2R", "TDH2R", "RI0R",  "RDT0R",
                                         "RDL0R", "RDH0R", "RI1R",  "RDT1R", "RDL1R", "RDH1R"};
  for (std::uint32_t i = 0; i < std::size(kMailbox); ++i) r.push_back({0x180 + 4 * i, kMailbox[i]});
  static const char* const kFilters[] = {"F0R1",  "F0R2",  "F1R1",  "F1R2",  "F2R1",  "F2R2",  "F3R1",
                                         "F3R2",  "F4R1",  "F4R2",  "F5R1",  "F5R2",  "F6R1",  "F6R2",
                                         "F7R1",  "F7R2",  "F8R1",  "F8R2",  "F9R1",  "F9R2",  "F10R1",
                                         "F10R2", "F11R1", "F11R2", "F12R1", "F12R2", "F13R1", "F13R2"};
  // Two registers per filter bank, again placed by position: F13R2 is index 27 and lands at 0x240
  // + 108 = 0x2AC.
  for (std::uint32_t i = 0; i < std::size(kFilters); ++i) r.push_back({0x240 + 4 * i, kFilters[i]});
  return r;
}

std::vector<Reg> NvicRegs() {
  std::vector<Reg> r = {{0x100, "ISER"}, {0x180, "ICER"}, {0x200, "ISPR"}, {0x280, "ICPR"}};
  static const char* const kIpr[] = {"IPR0", "IPR1", "IPR2", "IPR3", "IPR4", "IPR5", "IPR6", "IPR7"};
  // The bound 8 must match the number of names in kIpr. The last one, IPR7, lands at 0x400 + 28 =
  // 0x41C.
  for (std::uint32_t i = 0; i < 8; ++i) r.push_back({0x400 + 4 * i, kIpr[i]});
  return r;
}

// The table is built on the first call and never changes afterwards, so pointers into it stay
// valid. It copies kGpio, a global of the same file, so the first call must come after that global
// has been initialised.
const std::vector<Block>& Blocks() {
  static const std::vector<Block> blocks = {
      {"usart2",
       0x40004400,
       0x400,
       {{0x00, "CR1"},
        {0x04, "CR2"},
        {0x08, "CR3"},
        {0x0C, "BRR"},
        {0x10, "GTPR"},
        {0x14, "RTOR"},
        {0x18, "RQR"},
        {0x1C, "ISR"},
        {0x20, "ICR"},
        {0x24, "RDR"},
        {0x28, "TDR"}}},
      {"can", 0x40006400, 0x400, CanRegs()},
      {"syscfg",
       0x40010000,
       0x400,
       {{0x00, "CFGR1"}, {0x08, "EXTICR1"}, {0x0C, "EXTICR2"}, {0x10, "EXTICR3"}, {0x14, "EXTICR4"}, {0x18, "CFGR2"}}},
      {"rcc",
       0x40021000,
       0x400,
       {{0x00, "CR"},
        {0x04, "CFGR"},
        {0x08, "CIR"},
        {0x0C, "APB2RSTR"},
        {0x10, "APB1RSTR"},
        {0x14, "AHBENR"},
        {0x18, "APB2ENR"},
        {0x1C, "APB1ENR"},
        {0x20, "BDCR"},
        {0x24, "CSR"},
        {0x28, "AHBRSTR"},
        {0x2C, "CFGR2"},
        {0x30, "CFGR3"},
        {0x34, "CR2"}}},
      {"flash",
       0x40022000,
       0x400,
       {{0x00, "ACR"},
        {0x04, "KEYR"},
        {0x08, "OPTKEYR"},
        {0x0C, "SR"},
        {0x10, "CR"},
        {0x14, "AR"},
        {0x1C, "OBR"},
        {0x20, "WRPR"}}},
      {"gpioa", 0x48000000, 0x400, kGpio},
      {"gpiob", 0x48000400, 0x400, kGpio},
      {"gpioc", 0x48000800, 0x400, kGpio},
      {"gpiof", 0x48001400, 0x400, kGpio},
      {"sysmem", 0x1FFFD800, 0x2800, {}},
      {"systick", 0xE000E010, 0x10, {{0x0, "CSR"}, {0x4, "RVR"}, {0x8, "CVR"}, {0xC, "CALIB"}}},
      {"nvic", 0xE000E000, 0xD00, NvicRegs()},
      {"scb",
       0xE000ED00,
       0x100,
       {{0x00, "CPUID"},
        {0x04, "ICSR"},
        {0x0C, "AIRCR"},
        {0x10, "SCR"},
        {0x14, "CCR"},
        {0x1C, "SHPR2"},
        {0x20, "SHPR3"},
        {0x24, "SHCSR"}}},
  };
  return blocks;
}

// Testing addr >= b.base first keeps the subtraction from wrapping, and comparing the difference
// with the size avoids computing an end address that could overflow. For 0xE000E014 the search
// stops at systick, giving systick.RVR; with nvic listed first it would give nvic+0x14.
const Block* Find(std::uint32_t addr) {
  // systick lies inside nvic's range and comes first, so the first match is the right one.
  for (const auto& b : Blocks())
    if (addr >= b.base && addr - b.base < b.size) return &b;
  return nullptr;
}

}  // namespace

// The returned pointer refers to a string literal in either case, so the caller may keep it and
// must not free it.
const char* BlockName(std::uint32_t addr) {
  const Block* b = Find(addr);
  return b != nullptr ? b->name : "other";
}

// Falls back in steps: an address outside every block is printed as plain hex, and one inside a
// block without a matching register as block and offset, so 0x1FFFD810 gives sysmem+0x10.
std::string RegisterName(std::uint32_t addr) {
  const Block* b = Find(addr);
  if (b == nullptr) return fmt::format("0x{:08X}", addr);
  const std::uint32_t offset = addr - b->base;
  // Registers are 32 bits wide, so the low two bits of the offset are masked off for the match and
  // shown as a suffix. 0x4000441C gives usart2.ISR, and a halfword access at 0x4000441E gives
  // usart2.ISR+2.
  for (const auto& r : b->regs)
    if (r.offset == (offset & ~3u))
      return (offset & 3u) != 0 ? fmt::format("{}.{}+{}", b->name, r.name, offset & 3u)
                                : fmt::format("{}.{}", b->name, r.name);
  return fmt::format("{}+0x{:X}", b->name, offset);
}

std::vector<std::string> BlockNames() {
  std::vector<std::string> names;
  for (const auto& b : Blocks()) names.emplace_back(b.name);
  // "other" is not in the table but is what BlockName returns for an address outside it, so it has
  // to be added here for the two functions to agree.
  names.emplace_back("other");
  return names;
}

}  // namespace vboard
