// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
#include "Chip/chip.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

namespace chip {

namespace {
constexpr std::uint32_t kBlockSize = PERIPHERAL_BLOCK_SIZE;
// USER, the option byte after RDP and its complement, and its WDG_SW bit.
constexpr std::size_t kUserOption = 2;
constexpr std::uint8_t kWdgSw = 1u << 0;

// The memories hold the core's bytes in the host's order, which must be the core's.
static_assert(std::endian::native == std::endian::little);
template <typename T>
std::uint32_t Move(std::uint8_t* mem, std::uint32_t value, bool write) {
  T v = static_cast<T>(value);
  if (write) {
    std::memcpy(mem, &v, sizeof v);
    return 0;
  }
  std::memcpy(&v, mem, sizeof v);
  return v;
}
// The pattern of a seed: words of a splitmix64 sequence, none of them zero, so that no variable
// could be taken for cleared.
void FillSram(std::span<std::uint8_t> sram, std::uint32_t seed) {
  std::uint64_t state = seed;
  for (std::size_t at = 0; at + 4 <= sram.size(); at += 4) {
    std::uint64_t x = state += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    auto word = static_cast<std::uint32_t>((x ^ (x >> 31)) >> 32);
    if (word == 0) word = 0xA5A5A5A5u;
    std::memcpy(&sram[at], &word, 4);
  }
}

std::uint32_t SeedFromEnvironment() {
  const char* text = std::getenv("KVR_SRAM_SEED");
  if (text == nullptr || *text == '\0') return std::random_device{}();
  char* end = nullptr;
  errno = 0;
  const unsigned long long seed = std::strtoull(text, &end, 0);
  if (errno != 0 || *end != '\0' || seed > UINT32_MAX) {
    std::fprintf(stderr, "chip model: KVR_SRAM_SEED is '%s', not a number from 0 to 4294967295\n", text);
    std::exit(1);
  }
  return static_cast<std::uint32_t>(seed);
}

// Little-endian, as the core; one load or store of a fixed width each.
std::uint32_t Move(std::uint8_t* mem, std::uint32_t value, unsigned size, bool write) {
  switch (size) {
    case 1: return Move<std::uint8_t>(mem, value, write);
    case 2: return Move<std::uint16_t>(mem, value, write);
    default: return Move<std::uint32_t>(mem, value, write);
  }
}
}  // namespace

Chip::Chip(std::span<std::uint8_t> flash_storage)
    : owned_flash_(flash_storage.empty() ? kFlashSize : 0, 0xFF),
      flash_(flash_storage.empty() ? std::span<std::uint8_t>(owned_flash_) : flash_storage.first(kFlashSize)),
      systick_(clock_, [this] { ppb_.systick_pending = true; }),
      ppb_(systick_),
      rcc_(clock_,
           [this](Rcc::Gate gate) {
             for (auto& r : regions_)
               if (r.gate == gate) r.block->Reset();
           }),
      usart2_(clock_, rcc_, [this] { ppb_.RaiseIrq(Usart::kIrq); }),
      can_(clock_, rcc_, [this] { ppb_.RaiseIrq(BxCan::kIrq); }),
      iwdg_(clock_),
      flash_if_(clock_, faults_, rcc_, flash_) {
  regions_ = {
      {kUsart2Base, kBlockSize, &usart2_, Rcc::Gate::kUsart2},
      {kCanBase, kBlockSize, &can_, Rcc::Gate::kCan},
      {kSyscfgBase, kBlockSize, &syscfg_, Rcc::Gate::kSyscfg},
      {kRccBase, kBlockSize, &rcc_, Rcc::Gate::kAlways},
      {kFlashIfBase, kBlockSize, &flash_if_, Rcc::Gate::kAlways},
      {kGpioABase, kBlockSize, &gpio_a_, Rcc::Gate::kGpioA},
      {kIwdgBase, kBlockSize, &iwdg_, Rcc::Gate::kAlways},
      {kGpioBBase, kBlockSize, &gpio_b_, Rcc::Gate::kGpioB},
      {kGpioCBase, kBlockSize, &gpio_c_, Rcc::Gate::kGpioC},
      {kGpioFBase, kBlockSize, &gpio_f_, Rcc::Gate::kGpioF},
      {kPpbBase, PPB_SIZE, &ppb_, Rcc::Gate::kAlways},
  };
  MapRegions();
  sysmem_.fill(0xFF);
  // RDP level 0, user options at their factory values.
  const std::uint8_t options[kOptionSize] = {0xAA, 0x55, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00,
                                             0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00};
  std::memcpy(option_bytes_.data(), options, kOptionSize);
  PowerOnReset();
}

Chip& Chip::operator=(const Chip& from) {
  if (this == &from) return *this;
  std::copy(from.flash_.begin(), from.flash_.end(), flash_.begin());
  sram_ = from.sram_;
  sysmem_ = from.sysmem_;
  option_bytes_ = from.option_bytes_;
  clock_ = from.clock_;
  faults_ = from.faults_;
  systick_ = from.systick_;
  ppb_ = from.ppb_;
  rcc_ = from.rcc_;
  usart2_ = from.usart2_;
  can_ = from.can_;
  syscfg_ = from.syscfg_;
  iwdg_ = from.iwdg_;
  flash_if_ = from.flash_if_;
  gpio_a_ = from.gpio_a_;
  gpio_b_ = from.gpio_b_;
  gpio_c_ = from.gpio_c_;
  gpio_f_ = from.gpio_f_;
  access_cycles = from.access_cycles;
  sram_seed = from.sram_seed;
  skip_polls = from.skip_polls;
  polled_ = from.polled_;
  polled_count_ = from.polled_count_;
  return *this;
}

std::uint32_t Chip::ProcessSramSeed() {
  static const std::uint32_t seed = SeedFromEnvironment();
  return seed;
}

GpioPort& Chip::gpio(char port) {
  switch (port) {
    case 'A': return gpio_a_;
    case 'B': return gpio_b_;
    case 'C': return gpio_c_;
    default: return gpio_f_;
  }
}

void Chip::SetHardwareWatchdog(bool on) {
  const auto user =
      static_cast<std::uint8_t>(on ? option_bytes_[kUserOption] & ~kWdgSw : option_bytes_[kUserOption] | kWdgSw);
  option_bytes_[kUserOption] = user;
  option_bytes_[kUserOption + 1] = static_cast<std::uint8_t>(~user);
}

bool Chip::HardwareWatchdog() const { return (option_bytes_[kUserOption] & kWdgSw) == 0; }

void Chip::PowerOnReset() {
  clock_.Reset();
  for (auto& r : regions_) r.block->Reset();
  if (HardwareWatchdog()) iwdg_.Start();
  FillSram(sram_, sram_seed);
}

void Chip::Sync() {
  for (auto& r : regions_) r.block->Sync();
}

void Chip::MapRegions() {
  region_of_slot_.fill(kNoRegion);
  for (std::size_t i = 0; i < regions_.size(); i++) {
    const Region& r = regions_[i];
    for (std::uint32_t at = r.base; at - r.base < r.size; at += kBlockSize) {
      std::uint8_t& slot = region_of_slot_[Slot(at)];
      slot = slot == kNoRegion || slot == i ? static_cast<std::uint8_t>(i) : kSeveralRegions;
    }
  }
}

// Every register access asks: one look in the slot table, a search only where regions share a slot.
const Chip::Region* Chip::FindRegion(std::uint32_t addr) const {
  const std::uint8_t slot = region_of_slot_[Slot(addr)];
  if (slot == kNoRegion) return nullptr;
  if (slot != kSeveralRegions) {
    const Region& r = regions_[slot];
    return addr - r.base < r.size ? &r : nullptr;
  }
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
    if (iwdg_.running()) iwdg_.Sync();  // it resets the chip at its time, whatever the core does
    if (write) polled_count_ = 0;       // a write ends any poll: what it changes is not an event
  }
  if ((addr & (size - 1)) != 0) {  // size is 1, 2 or 4
    if (!peek) RaiseFault(FaultKind::kBadWidth, addr, size, write, "unaligned");
    return 0;
  }
  // Memories first: most accesses are the firmware's reads of flash.
  bool is_flash = false;
  std::uint8_t* mem = Memory(addr, size, write, is_flash);
  if (mem == nullptr) return RegisterAccess(addr, value, size, write, peek);
  if (is_flash && !peek) {
    const std::uint32_t offset = static_cast<std::uint32_t>(mem - flash_.data());
    if (write) {
      flash_if_.ArrayWrite(offset, value, size);
      return 0;
    }
    flash_if_.BeforeArrayRead();
    if (flash_if_.TooFewWaitStates()) return flash_if_.Unsettled(Move(mem, value, size, write), size);
  }
  return Move(mem, value, size, write);
}

std::uint32_t Chip::RegisterAccess(std::uint32_t addr, std::uint32_t value, unsigned size, bool write, bool peek) {
  if (const Region* r = FindRegion(addr)) {
    if (!peek && !rcc_.Enabled(r->gate)) return 0;              // a block without its clock ignores the bus
    if (!peek && write && rcc_.HeldInReset(r->gate)) return 0;  // and one held in reset keeps its reset values
    const std::uint32_t off = addr - r->base;
    if (peek) return r->block->Peek(off, size);
    if (write) {
      r->block->Write(off, value, size);
      return 0;
    }
    const std::uint32_t out = r->block->Read(off, size);
    if (skip_polls) NotePoll(addr, out);
    return out;
  }
  if (!peek) RaiseFault(FaultKind::kUnmapped, addr, size, write, "");
  return 0;
}

// Out of the access path, which it would otherwise burden with the building of a string.
void Chip::RaiseFault(FaultKind kind, std::uint32_t addr, unsigned size, bool write, const char* what) {
  faults_.Raise({kind, addr, size, write, what});
}

// A repeat counts only while no event has come since the earlier read: a byte that arrived in
// between, after the loop took the one before, gives the same status bits but is news. Most reads
// are not repeated, so the next event is looked up only at the first repeat, which therefore is
// not yet skipped; from the second on the loop waits.
//
// An event already due is news too. A block takes its events at its next access, so one that the
// loop does not read (a byte that came in on the serial line while the core waits for a CAN frame
// to leave) would keep answering an event long past, and no wait would be skipped again. The
// blocks are therefore brought to the present then, which takes each event at the time it came,
// as any later access would, and the repeat after that looks again.
void Chip::NotePoll(std::uint32_t addr, std::uint32_t value) {
  for (unsigned i = 0; i < polled_count_; i++) {
    PolledRead& p = polled_[i];
    if (p.addr != addr) continue;
    if (p.value != value) {
      p = {addr, value, kNoEventAhead};
      return;
    }
    const std::uint64_t now = clock_.NowPs(), next = NextEventPs();
    if (next <= now) {
      Sync();
      p.next_event_ps = kNoEventAhead;
    } else if (now >= p.next_event_ps) {
      p.next_event_ps = next;
    } else if (next != UINT64_MAX) {
      clock_.AdvanceToPs(next);  // sooner than looked up, when the far end of a line has queued something since
    }
    return;
  }
  if (polled_count_ == kPolledReads) polled_count_ = 0;
  polled_[polled_count_++] = {addr, value, kNoEventAhead};
}

// The blocks that change by themselves; GPIO and SYSCFG change only by the bus (pin levels from
// outside come between the core's runs). Asked after every register read while polls are skipped.
std::uint64_t Chip::NextEventPs() const {
  return std::min({usart2_.NextEventPs(), can_.NextEventPs(), rcc_.NextEventPs(), flash_if_.NextEventPs(),
                   systick_.NextEventPs(), iwdg_.NextEventPs()});
}

}  // namespace chip
