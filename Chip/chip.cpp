#include "Chip/chip.h"

#include <cstring>

namespace chip {

namespace {
constexpr std::uint32_t kBlockSize = PERIPHERAL_BLOCK_SIZE;
}  // namespace

Chip::Chip(std::span<std::uint8_t> flash_storage)
    : owned_flash_(flash_storage.empty() ? kFlashSize : 0, 0xFF),
      flash_(flash_storage.empty() ? std::span<std::uint8_t>(owned_flash_) : flash_storage.first(kFlashSize)),
      systick_(clock_, [this] { ppb_.systick_pending = true; }),
      ppb_(systick_),
      rcc_(clock_),
      usart2_(clock_, rcc_, [this] { ppb_.RaiseIrq(Usart::kIrq); }),
      can_(clock_, rcc_, [this] { ppb_.RaiseIrq(BxCan::kIrq); }),
      flash_if_(clock_, faults_, flash_) {
  regions_ = {
      {kUsart2Base, kBlockSize, &usart2_, Rcc::Gate::kUsart2},    {kCanBase, kBlockSize, &can_, Rcc::Gate::kCan},
      {kSyscfgBase, kBlockSize, &syscfg_, Rcc::Gate::kSyscfg},    {kRccBase, kBlockSize, &rcc_, Rcc::Gate::kAlways},
      {kFlashIfBase, kBlockSize, &flash_if_, Rcc::Gate::kAlways}, {kGpioABase, kBlockSize, &gpio_a_, Rcc::Gate::kGpioA},
      {kGpioBBase, kBlockSize, &gpio_b_, Rcc::Gate::kGpioB},      {kGpioCBase, kBlockSize, &gpio_c_, Rcc::Gate::kGpioC},
      {kGpioFBase, kBlockSize, &gpio_f_, Rcc::Gate::kGpioF},      {kPpbBase, PPB_SIZE, &ppb_, Rcc::Gate::kAlways},
  };
  rcc_.on_reset_pulse = [this](Rcc::Gate gate) {
    for (auto& r : regions_)
      if (r.gate == gate) r.block->Reset();
  };
  sysmem_.fill(0xFF);
  // RDP level 0, user options at their factory values.
  const std::uint8_t options[kOptionSize] = {0xAA, 0x55, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00,
                                             0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00};
  std::memcpy(option_bytes_.data(), options, kOptionSize);
  PowerOnReset();
}

GpioPort& Chip::gpio(char port) {
  switch (port) {
    case 'A': return gpio_a_;
    case 'B': return gpio_b_;
    case 'C': return gpio_c_;
    default: return gpio_f_;
  }
}

void Chip::PowerOnReset() {
  clock_.Reset();
  for (auto& r : regions_) r.block->Reset();
  // SRAM powers up holding what its cells settle to, not zeros. A fixed pseudo-random pattern shows
  // any variable read before it is written, and keeps a run the same for the same inputs.
  std::uint32_t x = 0x2545F491u;
  for (auto& byte : sram_) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    byte = static_cast<std::uint8_t>(x >> 24);
  }
}

void Chip::Sync() {
  for (auto& r : regions_) r.block->Sync();
}

bool Chip::IsTargetAddress(std::uintptr_t addr) {
  return addr < kAliasSize || (addr >= kFlashBase && addr < kFlashBase + kFlashSize) ||
         (addr >= kSysMemBase && addr < kOptionBase + kOptionSize) ||
         (addr >= kSramBase && addr < kSramBase + kSramSize) || (addr >= 0x40000000u && addr < 0x60000000u) ||
         (addr >= 0xE0000000u && addr < 0xE0100000u);
}

const Chip::Region* Chip::FindRegion(std::uint32_t addr) const {
  for (const auto& r : regions_) {
    if (addr >= r.base && addr - r.base < r.size) return &r;
  }
  return nullptr;
}

std::uint8_t* Chip::Memory(std::uint32_t addr, unsigned size, bool write, bool& is_flash) {
  is_flash = false;
  auto in = [&](std::uint32_t base, std::uint32_t len) { return addr >= base && addr - base + size <= len; };
  if (addr < kAliasSize) {
    switch (syscfg_.MemMode()) {
      case 1: return in(0, kSysMemSize) && !write ? &sysmem_[addr] : nullptr;
      case 3: return in(0, kSramSize) ? &sram_[addr] : nullptr;
      default: is_flash = true; return in(0, kFlashSize) ? &flash_[addr] : nullptr;
    }
  }
  if (in(kFlashBase, kFlashSize)) {
    is_flash = true;
    return &flash_[addr - kFlashBase];
  }
  if (in(kSramBase, kSramSize)) return &sram_[addr - kSramBase];
  if (!write && in(kSysMemBase, kSysMemSize)) return &sysmem_[addr - kSysMemBase];
  if (!write && in(kOptionBase, kOptionSize)) return &option_bytes_[addr - kOptionBase];
  return nullptr;
}

std::uint32_t Chip::Access(std::uint32_t addr, std::uint32_t value, unsigned size, bool write, bool peek) {
  if (!peek) {
    clock_.Advance(access_cycles);
    flash_if_.BeforeCpuAccess();
  }
  if (addr % size != 0) {
    if (!peek) faults_.Raise({FaultKind::kBadWidth, addr, size, write, "unaligned"});
    return 0;
  }
  if (const Region* r = FindRegion(addr)) {
    if (!peek && !rcc_.Enabled(r->gate)) return 0;              // a block without its clock ignores the bus
    if (!peek && write && rcc_.HeldInReset(r->gate)) return 0;  // and one held in reset keeps its reset values
    const std::uint32_t off = addr - r->base;
    if (peek) return r->block->Peek(off, size);
    if (write) {
      r->block->Write(off, value, size);
      return 0;
    }
    return r->block->Read(off, size);
  }
  bool is_flash = false;
  std::uint8_t* mem = Memory(addr, size, write, is_flash);
  if (mem == nullptr) {
    if (!peek) faults_.Raise({FaultKind::kUnmapped, addr, size, write, ""});
    return 0;
  }
  if (is_flash && !peek) {
    const std::uint32_t offset = static_cast<std::uint32_t>(mem - flash_.data());
    if (write) {
      flash_if_.ArrayWrite(offset, value, size);
      return 0;
    }
    flash_if_.BeforeArrayRead();
  }
  if (write) {
    std::memcpy(mem, &value, size);  // the host is little-endian, as the core
    return 0;
  }
  std::uint32_t out = 0;
  std::memcpy(&out, mem, size);
  return out;
}

std::uint32_t Chip::Read(std::uint32_t addr, unsigned size) { return Access(addr, 0, size, false, false); }
void Chip::Write(std::uint32_t addr, std::uint32_t value, unsigned size) { Access(addr, value, size, true, false); }
std::uint32_t Chip::Peek(std::uint32_t addr, unsigned size) { return Access(addr, 0, size, false, true); }

}  // namespace chip
