// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
#include "Host/vboard/emulator.h"

#include "Host/vboard/fast_stores.h"
#include "MemoryMap/memory_map.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include <fmt/core.h>

namespace vboard {

namespace {

using chip::Chip;

constexpr std::uint32_t kFlashBase = Chip::kFlashBase, kFlashSize = Chip::kFlashSize;
constexpr std::uint32_t kSramBase = Chip::kSramBase;
constexpr std::uint32_t kSyscfgBase = Chip::kSyscfgBase, kFlashIfBase = Chip::kFlashIfBase;
constexpr std::uint32_t kPpbBase = Chip::kPpbBase;
// From here up a branch target is an EXC_RETURN value such as 0xFFFFFFF9, not code: fetches there
// end the run and lead to Return.
constexpr std::uint32_t kExcReturnBase = 0xFFFFFFF0u;
// Unicorn's numbers for the core's own exceptions (QEMU's EXCP_*).
constexpr std::uint32_t kExcpUdef = 1, kExcpSwi = 2, kExcpBkpt = 7, kExcpExceptionExit = 8;

// Ranges handed to the chip model register by register. Unicorn wants them on 4 KB boundaries.
struct MmioRange {
  std::uint32_t base, size;
};
// The first range ends at 0x1FFFD000 + 0x3000 = 0x20000000, right where SRAM begins, so the two
// mappings touch without overlapping.
constexpr MmioRange kMmioRanges[] = {
    {0x1FFFD000u, 0x3000u},                          // system memory and option bytes, read through the model
    {APB_BASE, APB_SIZE},   {AHB1_BASE, AHB1_SIZE},  // RCC, flash interface
    {AHB2_BASE, AHB2_SIZE},                          // GPIO
    {PPB_BASE, PPB_SIZE},                            // SysTick, NVIC, SCB
};

// Turns an engine error into an exception. It serves setup and mapping; errors of running code go
// through Fail instead, which records a fault and throws nothing.
void Check(uc_err err, const char* what) {
  if (err != UC_ERR_OK) throw std::runtime_error(fmt::format("unicorn: {}: {}", what, uc_strerror(err)));
}

// Unicorn takes plain function pointers, so these functions get the Emulator back from the user
// pointer given to uc_hook_add and narrow the 64-bit addresses to the core's 32 bits.
void BlockHook(uc_engine*, std::uint64_t addr, std::uint32_t size, void* self) {
  static_cast<Emulator*>(self)->OnBlock(static_cast<std::uint32_t>(addr), size);
}
// The result goes back to Unicorn: true lets the store go ahead, false ends the run with an error.
bool WriteProtHook(uc_engine*, uc_mem_type, std::uint64_t addr, int size, std::int64_t value, void* self) {
  return static_cast<Emulator*>(self)->OnWriteProtected(static_cast<std::uint32_t>(addr), static_cast<unsigned>(size),
                                                        static_cast<std::uint32_t>(value));
}
bool UnmappedHook(uc_engine*, uc_mem_type type, std::uint64_t addr, int size, std::int64_t, void* self) {
  return static_cast<Emulator*>(self)->OnUnmapped(type, static_cast<std::uint32_t>(addr), static_cast<unsigned>(size));
}
void LoadHook(uc_engine*, uc_mem_type, std::uint64_t addr, int size, std::int64_t, void* self) {
  static_cast<Emulator*>(self)->OnLoad(static_cast<std::uint32_t>(addr), static_cast<unsigned>(size));
}
void InterruptHook(uc_engine*, std::uint32_t intno, void* self) { static_cast<Emulator*>(self)->OnInterrupt(intno); }

// Subtracting first avoids base + size, which could wrap past 32 bits. The end is excluded: addr
// == base + size gives false.
bool InRange(std::uint32_t addr, std::uint32_t base, std::uint32_t size) { return addr >= base && addr - base < size; }

// Must agree with the switch in MapAlias, where 1 is system memory, 3 is SRAM and the other modes
// show the flash.
bool AliasIsFlash(std::uint32_t mode) { return mode == 0 || mode == 2; }

ExitStatus StatusOf(chip::FaultKind kind) {
  switch (kind) {
    case chip::FaultKind::kUnmapped: return ExitStatus::kUnmapped;
    case chip::FaultKind::kBadWidth: return ExitStatus::kBadWidth;
    default: return ExitStatus::kHardFault;  // a bus error the core would take as a HardFault
  }
}

}  // namespace

std::string Describe(const CoreFault& fault) {
  std::string s = fault.what;
  if (fault.addr) s += fmt::format(", address 0x{:08X}", *fault.addr);
  return s + fmt::format(", PC 0x{:08X}", fault.pc);
}

Emulator::Emulator(Chip& mcu) : mcu_(mcu), flash_costs_(kFlashSize / 2) {
  Check(uc_open(UC_ARCH_ARM, UC_MODE_THUMB, &uc_), "open");
  // Must come first: later calls fix the model. UC_MODE_MCLASS would give a Cortex-M33.
  Check(uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_CORTEX_M0), "cpu model");
  Check(uc_mem_map_ptr(uc_, kFlashBase, kFlashSize, UC_PROT_READ | UC_PROT_EXEC, mcu_.flash().data()), "map flash");
  Check(uc_mem_map_ptr(uc_, kSramBase, Chip::kSramSize, UC_PROT_ALL, mcu_.sram().data()), "map SRAM");
  regions_.reserve(std::size(kMmioRanges));
  for (const auto& r : kMmioRanges) {
    regions_.push_back({this, r.base});
    Check(uc_mmio_map(
              uc_, r.base, r.size,
              [](uc_engine*, std::uint64_t off, unsigned size, void* user) -> std::uint64_t {
                auto* region = static_cast<MmioRegion*>(user);
                return region->self->OnRead(region->base + static_cast<std::uint32_t>(off), size);
              },
              &regions_.back(),
              [](uc_engine*, std::uint64_t off, unsigned size, std::uint64_t value, void* user) {
                auto* region = static_cast<MmioRegion*>(user);
                region->self->OnWrite(region->base + static_cast<std::uint32_t>(off), static_cast<std::uint32_t>(value),
                                      size);
              },
              &regions_.back()),
          "map peripherals");
  }
  alias_mode_ = mcu_.syscfg().MemMode();
  MapAlias();
  // A handler returns by jumping to an EXC_RETURN value. Unicorn would try to fetch there, fail,
  // and keep the room of the block it began for that fetch, every time (some 190 bytes an
  // interrupt, without end); as exits, the three returns end the run before any fetch.
  Check(uc_ctl_exits_enable(uc_), "exits");
  std::uint64_t returns[] = {kExcReturnBase, kExcReturnBase | 0x8u, kExcReturnBase | 0xCu};
  Check(uc_ctl_set_exits(uc_, returns, std::size(returns)), "exits");

  // Every hook goes in before the first run.
  uc_hook h;
  Check(uc_hook_add(uc_, &h, UC_HOOK_BLOCK, reinterpret_cast<void*>(&BlockHook), this, 1, 0), "block hook");
  Check(uc_hook_add(uc_, &h, UC_HOOK_MEM_WRITE_PROT, reinterpret_cast<void*>(&WriteProtHook), this, 1, 0),
        "write hook");
  Check(uc_hook_add(uc_, &h, UC_HOOK_MEM_UNMAPPED, reinterpret_cast<void*>(&UnmappedHook), this, 1, 0),
        "unmapped hook");
  Check(uc_hook_add(uc_, &h, UC_HOOK_INTR, reinterpret_cast<void*>(&InterruptHook), this, 1, 0), "interrupt hook");

  vboard::OnSlowStore([](void* self) { static_cast<Emulator*>(self)->OnSlowStore(); }, this);
  mcu_.access_cycles = 0;  // time comes from the instructions that ran
  // The core's fetches are seen here, block by block: whether they come from the flash, and so stall
  // while it is busy or go wrong when it is read too fast, is the emulator's to tell.
  mcu_.flash_interface().code_in_flash = false;
  mcu_.faults().SetHandler([this](const chip::Fault& f) {
    Fail(StatusOf(f.kind), chip::Describe(f), f.addr, f.write ? Locate::kWrite : Locate::kRead);
  });
}

// Both handlers hold a pointer to this object, so they are taken back before it goes.
Emulator::~Emulator() {
  vboard::OnSlowStore(nullptr, nullptr);
  mcu_.faults().SetHandler(nullptr);
  if (uc_ != nullptr) uc_close(uc_);
}

// Replaces what is seen at address 0. Called from the constructor, Reset and the start of Run,
// when the engine is not running; an alias_size_ of 0 means nothing is mapped there yet.
void Emulator::MapAlias() {
  if (alias_size_ != 0) Check(uc_mem_unmap(uc_, 0, alias_size_), "unmap alias");
  std::uint8_t* backing = nullptr;
  std::uint32_t perms = UC_PROT_READ | UC_PROT_EXEC;
  switch (alias_mode_) {
    case 1:
      backing = mcu_.sysmem().data();
      alias_size_ = Chip::kSysMemSize;
      break;
    case 3:
      backing = mcu_.sram().data();
      alias_size_ = Chip::kSramSize;
      // Only the SRAM alias is writable. A store through the flash alias raises the
      // write-protection hook, as one to the flash's own address does; a store to aliased system
      // memory ends there as a hard fault.
      perms = UC_PROT_ALL;
      break;
    default:
      backing = mcu_.flash().data();
      alias_size_ = kFlashSize;
      break;
  }
  Check(uc_mem_map_ptr(uc_, 0, alias_size_, perms, backing), "map alias");
  // Translations and costs made from the old mapping have the same addresses as the new code and
  // would otherwise be used for it.
  FlushCode(0, kAliasSize);
}

// Drops translated code and cached costs for a range. Costs outside flash are all dropped,
// whatever the range, since their map is keyed by start and size and has no order to search by.
void Emulator::FlushCode(std::uint32_t addr, std::uint32_t size) {
  uc_ctl_remove_cache(uc_, addr, static_cast<std::uint64_t>(addr) + size);
  if (InRange(addr, kFlashBase, kFlashSize)) {
    const std::uint32_t first = (addr - kFlashBase) / 2;
    // An odd size is rounded up: 3 bytes at offset 0x100 clear slots 128 and 129. The second bound
    // stops at the end of the array.
    for (std::uint32_t i = first; i < first + (size + 1) / 2 && i < flash_costs_.size(); ++i) flash_costs_[i] = {};
  }
  other_costs_.clear();
}

void Emulator::FlushAllCode() {
  // (A full flush of Unicorn's translation cache clears its whole buffer and costs a second.)
  FlushCode(kFlashBase, kFlashSize);
  FlushCode(kSramBase, Chip::kSramSize);
  FlushCode(0, alias_size_);
}

void Emulator::Reset() {
  // Translated code goes: the flash may hold another program now.
  FlushAllCode();
  sram_code_.reset();
  stale_code_.clear();
  // Operations already in the log need no tracking now, as the flush above has dropped all flash
  // code.
  touches_seen_ = mcu_.flash_interface().touches().size();
  // A fixup left from before the reset must not be applied: it would put old bytes over the
  // flash's present contents.
  fixup_ = {};
  alias_mode_ = mcu_.syscfg().MemMode();
  MapAlias();
  remap_pending_ = false;
  active_.clear();
  svc_pending_ = false;
  fault_.reset();
  first_seen_ = false;
  std::uint32_t vectors[2] = {};
  // Read through address 0, so MapAlias has to come before this.
  if (uc_mem_read(uc_, 0, vectors, sizeof vectors) != UC_ERR_OK) {
    Fail(ExitStatus::kLockup, "lock-up: no vector table at address 0", 0u, Locate::kAtPc);
    return;
  }
  for (int r = UC_ARM_REG_R0; r <= UC_ARM_REG_R12; ++r) SetReg(r, 0);
  // CONTROL goes to 0 before SP is written, so that the write below lands in the main stack
  // pointer.
  SetReg(UC_ARM_REG_CONTROL, 0);
  SetReg(UC_ARM_REG_PSP, 0);
  SetReg(UC_ARM_REG_SP, vectors[0] & ~3u);
  SetReg(UC_ARM_REG_LR, 0xFFFFFFFFu);
  SetReg(UC_ARM_REG_PRIMASK, 0);
  SetReg(UC_ARM_REG_APSR_NZCVQ, 0);
  SetReg(UC_ARM_REG_IPSR, 0);
  primask_ = false;
  // Bit 0 of a vector marks Thumb code, the one state this core has: 0x08000101 is accepted,
  // 0x08000100 is a lock-up. The address reported, 4, is where the reset vector lies.
  if ((vectors[1] & 1u) == 0) {
    Fail(ExitStatus::kLockup, fmt::format("lock-up: reset vector 0x{:08X} is not Thumb code", vectors[1]), 4u,
         Locate::kAtPc);
    return;
  }
  SetReg(UC_ARM_REG_PC, vectors[1]);
}

std::uint32_t Emulator::Reg(int reg) {
  std::uint32_t v = 0;
  uc_reg_read(uc_, reg, &v);
  return v;
}

void Emulator::SetReg(int reg, std::uint32_t value) { uc_reg_write(uc_, reg, &value); }

// Indexed by register number, with SP, LR and PC at 13 to 15. The loop relies on Unicorn numbering
// R0 to R12 in sequence.
Registers Emulator::ReadRegisters() {
  Registers r{};
  for (int i = 0; i <= 12; ++i) r[static_cast<std::size_t>(i)] = Reg(UC_ARM_REG_R0 + i);
  r[13] = Reg(UC_ARM_REG_SP);
  r[14] = Reg(UC_ARM_REG_LR);
  r[15] = Reg(UC_ARM_REG_PC);
  return r;
}

// Holds one address; a second call replaces the first. OnBlock compares it with block starts and
// calls fn unchecked, so fn must not be empty.
void Emulator::WatchEntry(std::uint32_t addr, std::function<void()> fn) {
  watch_addr_ = addr;
  watch_fn_ = std::move(fn);
}

// first_seen_ starts out true and Reset clears it, so a range set here takes effect from the next
// Reset. With lo equal to hi nothing matches.
void Emulator::WatchFirstEntry(std::uint32_t lo, std::uint32_t hi, std::function<void(std::uint32_t)> fn) {
  first_lo_ = lo;
  first_hi_ = hi;
  first_fn_ = std::move(fn);
}

// Call it once: a second call would add two more hooks, and each read would be reported twice. The
// hook at address 0 also fires when the alias shows other memory; OnLoad filters those reads out.
void Emulator::WatchFlashReads(std::function<void(std::uint32_t, std::uint32_t)> fn) {
  flash_read_fn_ = std::move(fn);
  uc_hook h;
  Check(uc_hook_add(uc_, &h, UC_HOOK_MEM_READ, reinterpret_cast<void*>(&LoadHook), this, kFlashBase,
                    kFlashBase + kFlashSize - 1),
        "flash read hook");
  Check(uc_hook_add(uc_, &h, UC_HOOK_MEM_READ, reinterpret_cast<void*>(&LoadHook), this, 0, kFlashSize - 1),
        "alias read hook");
}

// Maps both views of the flash to one offset: with the flash aliased, kFlashBase + 0x40 and 0x40
// both give 0x40. On false, offset is left as it was.
bool Emulator::FlashOffset(std::uint32_t addr, std::uint32_t& offset) const {
  if (InRange(addr, kFlashBase, kFlashSize)) offset = addr - kFlashBase;
  else if (addr < alias_size_ && AliasIsFlash(alias_mode_)) offset = addr;
  else return false;
  return true;
}

void Emulator::OnLoad(std::uint32_t addr, unsigned size) {
  std::uint32_t offset = 0;
  if (FlashOffset(addr, offset)) flash_read_fn_(offset, size);
}

void Emulator::RequestStop() { uc_emu_stop(uc_); }

// ---- time ----

const BlockCost& Emulator::Cost(std::uint32_t addr, std::uint32_t size) {
  CostEntry* slot = nullptr;
  if (InRange(addr, kFlashBase, kFlashSize)) {
    slot = &flash_costs_[(addr - kFlashBase) / 2];
    // Blocks from one start can differ in length, so the slot counts only if the size matches;
    // otherwise it is worked out again and overwritten. An untouched slot has size 0.
    if (slot->size == size) return slot->cost;
  } else {
    // Start in the upper half, size in the lower: a block of 0x12 bytes at 0x20000100 has the key
    // 0x2000010000000012.
    const std::uint64_t key = (static_cast<std::uint64_t>(addr) << 32) | size;
    if (auto it = other_costs_.find(key); it != other_costs_.end()) return it->second;
  }
  std::vector<std::uint8_t> code(size);
  BlockCost cost;
  // Code that cannot be read keeps the default cost, which is cached like any other.
  if (size != 0 && uc_mem_read(uc_, addr, code.data(), size) == UC_ERR_OK) cost = CostOfBlock(code);
  if (slot != nullptr) {
    *slot = {size, cost};
    return slot->cost;
  }
  return other_costs_[(static_cast<std::uint64_t>(addr) << 32) | size] = cost;
}

void Emulator::OnBlock(std::uint32_t addr, std::uint32_t size) {
  if (fixup_.pending) ApplyFixup();
  // A stop asked for here keeps this block from running; it is counted when it does run.
  if (reread_primask_) {
    reread_primask_ = false;
    const bool was = primask_;
    primask_ = Reg(UC_ARM_REG_PRIMASK) != 0;
    if (was && !primask_ && NextException(mcu_.ppb(), active_, primask_)) {
      uc_emu_stop(uc_);
      return;
    }
  }
  if (stepping_) {
    // One instruction at a time up to a breakpoint: the block's time counts once.
    if (step_costed_) return;
    step_costed_ = true;
  } else {
    if (!debug_.empty() && !single_step_) {
      const auto verdict = debug_.AtBlock(addr, size, mcu_.sram());
      if (verdict.at == DebugStops::At::kStop) {
        debug_stop_ = {verdict.watch ? DebugStop::kWatchpoint : DebugStop::kBreakpoint, verdict.target};
        uc_emu_stop(uc_);
        return;
      }
      if (verdict.at == DebugStops::At::kRunTo) {
        run_to_ = verdict.target;
        uc_emu_stop(uc_);
        return;
      }
    }
    if (mcu_.clock().Cycles() >= deadline_) {
      uc_emu_stop(uc_);
      return;
    }
  }
  if (mcu_.flash_interface().TooFewWaitStates() &&
      (InRange(addr, kFlashBase, kFlashSize) || (addr < alias_size_ && AliasIsFlash(alias_mode_)))) {
    // The block's instructions come from the flash before it has settled: garbage, which the core
    // takes as a HardFault. Its handler is fetched from the flash too.
    Fail(ExitStatus::kHardFault,
         fmt::format("hard fault: instruction fetch from flash at {} MHz with LATENCY {}",
                     mcu_.clock().Hz() / 1'000'000, mcu_.Peek(kFlashIfBase) & chip::FlashInterface::kAcrLatency),
         std::nullopt, Locate::kAtPc);
    return;
  }
  const BlockCost& cost = Cost(addr, size);
  instructions_ += cost.instructions;
  mcu_.clock().Advance(cost.cycles);
  ++blocks_;
  if (InRange(addr, kSramBase, Chip::kSramSize)) NoteSramCode((addr - kSramBase) / 1024);
  else if (alias_mode_ == 3 && addr < alias_size_) NoteSramCode(addr / 1024);
  block_addr_ = addr;
  block_size_ = size;
  if (cost.sets_primask) reread_primask_ = true;
  if (addr == watch_addr_) watch_fn_();
  if (std::uint32_t offset = 0; flash_read_fn_ && FlashOffset(addr, offset)) flash_read_fn_(offset, size);
  if (!first_seen_ && addr >= first_lo_ && addr < first_hi_) {
    first_seen_ = true;
    if (first_fn_) first_fn_(addr);
  }
}

// ---- the bus ----

std::uint32_t Emulator::OnRead(std::uint32_t addr, unsigned size) {
  if (fixup_.pending) ApplyFixup();
  const std::uint32_t value = mcu_.Read(addr, size);
  if (on_access) on_access(addr, value, size, false);
  AfterAccess(addr, false);
  return value;
}

void Emulator::OnWrite(std::uint32_t addr, std::uint32_t value, unsigned size) {
  if (fixup_.pending) ApplyFixup();
  mcu_.Write(addr, value, size);
  if (on_access) on_access(addr, value, size, true);
  AfterAccess(addr, true);
}

// Looks at what an access has changed in the model and stops the engine where work must be done
// between runs. The last check covers reads as well as writes.
void Emulator::AfterAccess(std::uint32_t addr, bool write) {
  if (write) {
    // Compared with the mode now mapped, so writing the same mode again costs no stop.
    if (InRange(addr, kSyscfgBase, PERIPHERAL_BLOCK_SIZE) && mcu_.syscfg().MemMode() != alias_mode_) {
      // The alias can only be remapped between runs: stop before the next block.
      remap_pending_ = true;
      uc_emu_stop(uc_);
    } else if (InRange(addr, kFlashIfBase, PERIPHERAL_BLOCK_SIZE)) {
      TrackFlashOperations();
    } else if (InRange(addr, kPpbBase, PPB_SIZE) && mcu_.ppb().reset_requested) {
      // The reset itself is the caller's task; here the run just ends.
      RequestStop();
    }
  }
  if (AnyPending(mcu_.ppb())) StopIfDeliverable();
}

// An exception that is masked or not urgent enough does not stop the run. It stays pending until
// PRIMASK is cleared or the active handler returns.
void Emulator::StopIfDeliverable() {
  if (NextException(mcu_.ppb(), active_, primask_)) uc_emu_stop(uc_);
}

bool Emulator::ExecutingFromFlash() const {
  return InRange(block_addr_, kFlashBase, kFlashSize) || (block_addr_ < alias_size_ && AliasIsFlash(alias_mode_));
}

void Emulator::TrackFlashOperations() {
  auto& flash = mcu_.flash_interface();
  const auto& touches = flash.touches();
  // The model's log of operations grows, and touches_seen_ is the index of the first entry not yet
  // handled. Changed ranges are queued here and flushed at the start of the next Run.
  for (; touches_seen_ < touches.size(); ++touches_seen_) {
    stale_code_.emplace_back(touches[touches_seen_].addr, touches[touches_seen_].size);
    if (on_flash_operation) on_flash_operation(touches[touches_seen_]);
  }
  // Fetches from the array wait while it is busy; code in SRAM runs on.
  if (flash.Busy() && ExecutingFromFlash()) flash.BeforeArrayRead();
}

// Stores to memory mapped read-only come here. Those to flash, by either address, go to the flash
// interface; others fault.
bool Emulator::OnWriteProtected(std::uint32_t addr, unsigned size, std::uint32_t value) {
  std::uint32_t offset = 0;
  if (!FlashOffset(addr, offset)) {
    Fail(ExitStatus::kHardFault, fmt::format("hard fault: {}-byte write to read-only memory", size), addr,
         Locate::kWrite);
    return false;
  }
  // fixup_ has room for one store, so an earlier one from the same block, as a store of several
  // registers makes, is settled before it is overwritten.
  if (fixup_.pending) ApplyFixup();
  // A store across the end is cut short: 4 bytes at kFlashSize - 2 become 2.
  if (offset + size > kFlashSize) size = kFlashSize - offset;
  mcu_.flash_interface().ArrayWrite(offset, value, size);
  // Unicorn stores the raw value after this hook returns; what the flash made of it is put back at
  // the next block or bus access, before anything can read it.
  fixup_.pending = true;
  fixup_.offset = offset;
  fixup_.size = size;
  // Copied after ArrayWrite, so these are the resulting bytes. If the array did not change, they
  // are the old ones, and the raw store gets undone.
  std::memcpy(fixup_.bytes, mcu_.flash().data() + offset, size);
  TrackFlashOperations();
  return true;
}

void Emulator::ApplyFixup() {
  fixup_.pending = false;
  std::memcpy(mcu_.flash().data() + fixup_.offset, fixup_.bytes, fixup_.size);
}

bool Emulator::OnUnmapped(uc_mem_type type, std::uint32_t addr, unsigned size) {
  // No fault is recorded: the run ends with a fetch error and Run sees from the PC that Return is
  // due.
  if (type == UC_MEM_FETCH_UNMAPPED && addr >= kExcReturnBase) return false;  // an exception return
  if (type == UC_MEM_FETCH_UNMAPPED) {
    Fail(ExitStatus::kUnmapped, "unmapped address: instruction fetch", addr, Locate::kAtPc);
    // The PC reported is the address that could not be fetched, not the branch that led there.
    if (fault_) fault_->pc = addr;
    return false;
  }
  const bool write = type == UC_MEM_WRITE_UNMAPPED;
  Fail(ExitStatus::kUnmapped, fmt::format("unmapped address: {}-byte {}", size, write ? "write" : "read"), addr,
       write ? Locate::kWrite : Locate::kRead);
  return false;
}

void Emulator::NoteSramCode(std::uint32_t page) {
  // The TLB is flushed once per page; the bits stay set until Reset.
  if (sram_code_[page]) return;
  sram_code_.set(page);
  FlushTlb(uc_);  // its entry may have been marked writable: now its stores must be watched
}

void Emulator::OnSlowStore() {
  // At most once a block: stores to pages with code stay slow, and need not pay for this too.
  if (marked_at_block_ == blocks_) return;
  marked_at_block_ = blocks_;
  for (std::uint32_t page = 0; page < sram_code_.size(); ++page) {
    if (sram_code_[page]) continue;
    // Page 3, for example, is marked at kSramBase + 0xC00, and at 0xC00 too while SRAM is aliased,
    // as the two addresses have separate TLB entries.
    MarkPageWritable(uc_, kSramBase + page * 1024);
    if (alias_mode_ == 3) MarkPageWritable(uc_, page * 1024);
  }
}

void Emulator::OnInterrupt(std::uint32_t intno) {
  switch (intno) {
    case kExcpSwi:
      svc_pending_ = true;  // taken (or escalated) between runs; PC already points past the SVC
      uc_emu_stop(uc_);
      break;
    case kExcpExceptionExit: break;  // the core's own return path: handled after the run stops
    case kExcpBkpt:
      Fail(ExitStatus::kHardFault, "hard fault: breakpoint with no debugger", std::nullopt, Locate::kAtPc);
      break;
    case kExcpUdef:
      Fail(ExitStatus::kHardFault, "hard fault: undefined instruction", std::nullopt, Locate::kAtPc);
      break;
    default:
      Fail(ExitStatus::kHardFault, fmt::format("hard fault: core exception {}", intno), std::nullopt, Locate::kAtPc);
      break;
  }
  // The other cases have stopped the engine already, SVC directly and the rest through Fail.
  if (intno == kExcpExceptionExit) uc_emu_stop(uc_);
}

// Records the fault and asks the engine to stop, but returns normally, so callers must leave by
// themselves or check fault_.
void Emulator::Fail(ExitStatus status, std::string what, std::optional<std::uint32_t> addr, Locate locate) {
  if (fault_) return;  // the first fault is the one to report
  fault_ = CoreFault{status, std::move(what), Reg(UC_ARM_REG_PC), addr};
  if (locate != Locate::kAtPc && addr) {
    // Inside a block Unicorn's PC is the block's start; the registers are those of the access.
    fault_->pc = block_addr_;
    std::vector<std::uint8_t> code(block_size_);
    if (block_size_ != 0 && uc_mem_read(uc_, block_addr_, code.data(), block_size_) == UC_ERR_OK) {
      // The block's code is searched for an instruction that makes this access with the present
      // registers. If none is found, the PC stays at the block's start.
      if (auto at = LocateAccess(block_addr_, code, *addr, locate == Locate::kWrite, ReadRegisters())) fault_->pc = *at;
    }
  }
  uc_emu_stop(uc_);
}

// ---- exceptions ----

bool Emulator::TakeException() {
  // The SVC belongs to the instruction just run, so it is dealt with before any pending exception.
  if (svc_pending_) {
    svc_pending_ = false;
    const int priority = PriorityOf(mcu_.ppb(), kSvCall);
    // A lower number is more urgent, and an equal one cannot preempt: an SVC of priority 1 inside
    // a handler running at 1 gives 1 >= 1 and becomes a hard fault.
    if (priority >= RunningPriority(active_, primask_)) {
      Fail(ExitStatus::kHardFault, "hard fault: SVC while it cannot be taken", std::nullopt, Locate::kAtPc);
      fault_->pc -= 2;  // the core has moved past the SVC already
      return false;
    }
    Enter(kSvCall, priority, Reg(UC_ARM_REG_PC));
    return !fault_;
  }
  auto next = NextException(mcu_.ppb(), active_, primask_);
  if (!next) return false;
  // Cleared on entry, so a request made while the handler runs counts as a new one.
  ClearPending(mcu_.ppb(), next->exception);
  Enter(next->exception, next->priority, Reg(UC_ARM_REG_PC));
  return !fault_;
}

// Stacks the eight-word frame and moves the core to the handler. Both steps that can fail, writing
// the frame and reading the vector, come before any register or active_ changes.
void Emulator::Enter(unsigned exception, int priority, std::uint32_t return_pc) {
  const std::uint32_t control = Reg(UC_ARM_REG_CONTROL);
  const bool handler = !active_.empty();
  // CONTROL bit 1 selects the process stack in thread mode only; a handler that is interrupted is
  // on the main stack.
  const bool on_psp = !handler && (control & 2u);
  const std::uint32_t sp = on_psp ? Reg(UC_ARM_REG_PSP) : Reg(UC_ARM_REG_MSP);
  // The frame is 8-byte aligned; bit 9 of the stacked xPSR tells the return to undo the padding.
  const std::uint32_t frame_sp = (sp - 32u) & ~7u;
  // With SP at 0x20000FFC the frame goes to 0x20000FD8 and padded is 1; Return then adds 32 + 4
  // and is back at 0x20000FFC. From 0x20001000 it goes to 0x20000FE0 with no padding.
  const std::uint32_t padded = (sp & 4u) ? 1u : 0u;
  const std::uint32_t frame[8] = {
      Reg(UC_ARM_REG_R0),  Reg(UC_ARM_REG_R1),
      Reg(UC_ARM_REG_R2),  Reg(UC_ARM_REG_R3),
      Reg(UC_ARM_REG_R12), Reg(UC_ARM_REG_LR),
      return_pc & ~1u,     (Reg(UC_ARM_REG_XPSR) & ~(1u << 9)) | (padded << 9) | (1u << 24)};
  // Each vector is one word: exception 15 has its own at 15 * 4 = 0x3C.
  std::uint32_t vector = 0;
  if (uc_mem_write(uc_, frame_sp, frame, sizeof frame) != UC_ERR_OK) {
    Fail(ExitStatus::kLockup, fmt::format("lock-up: stacking for exception {} failed", exception), frame_sp,
         Locate::kAtPc);
    return;
  }
  // The vector comes through address 0, wherever SYSCFG maps it.
  if (uc_mem_read(uc_, exception * 4u, &vector, sizeof vector) != UC_ERR_OK || (vector & 1u) == 0) {
    Fail(ExitStatus::kLockup, fmt::format("lock-up: vector {} is 0x{:08X}, not Thumb code", exception, vector),
         exception * 4u, Locate::kAtPc);
    return;
  }
  if (on_psp) {
    SetReg(UC_ARM_REG_PSP, frame_sp);
    SetReg(UC_ARM_REG_CONTROL, control & ~2u);  // handlers run on the main stack
  } else {
    SetReg(UC_ARM_REG_SP, frame_sp);
  }
  // The value the handler will branch to when it returns: ...F1 back to a handler, ...FD to thread
  // mode on the process stack, ...F9 to thread mode on the main stack. Return reads the low four
  // bits.
  SetReg(UC_ARM_REG_LR, handler ? 0xFFFFFFF1u : on_psp ? 0xFFFFFFFDu : 0xFFFFFFF9u);
  SetReg(UC_ARM_REG_IPSR, exception);
  SetReg(UC_ARM_REG_PC, vector);
  // Pushed last, when nothing can fail any more. The back of active_ is the running handler, with
  // the priority it was entered at.
  active_.push_back({exception, priority});
}

// Undoes Enter. Without an active handler, or with a value other than the three Enter hands out,
// it is a hard fault.
void Emulator::Return(std::uint32_t exc_return) {
  const std::uint32_t kind = exc_return & 0xFu;
  if (active_.empty() || (kind != 0x1u && kind != 0x9u && kind != 0xDu) || exc_return < kExcReturnBase) {
    Fail(ExitStatus::kHardFault, fmt::format("hard fault: exception return 0x{:08X} outside a handler", exc_return),
         std::nullopt, Locate::kAtPc);
    return;
  }
  const bool to_psp = kind == 0xDu;
  const std::uint32_t sp = to_psp ? Reg(UC_ARM_REG_PSP) : Reg(UC_ARM_REG_MSP);
  std::uint32_t frame[8] = {};
  if (uc_mem_read(uc_, sp, frame, sizeof frame) != UC_ERR_OK) {
    Fail(ExitStatus::kLockup, "lock-up: unstacking failed", sp, Locate::kAtPc);
    return;
  }
  // Popped only after the frame was read; from here the back of active_, if there is one, is the
  // handler being returned to, which IPSR below relies on.
  active_.pop_back();
  static constexpr int kStacked[] = {UC_ARM_REG_R0, UC_ARM_REG_R1,  UC_ARM_REG_R2,
                                     UC_ARM_REG_R3, UC_ARM_REG_R12, UC_ARM_REG_LR};
  for (std::size_t i = 0; i < std::size(kStacked); ++i) SetReg(kStacked[i], frame[i]);
  // Bit 9 of the stacked xPSR tells that four bytes of padding lie above the frame.
  const std::uint32_t new_sp = sp + 32u + (((frame[7] >> 9) & 1u) ? 4u : 0u);
  if (to_psp) {
    SetReg(UC_ARM_REG_CONTROL, Reg(UC_ARM_REG_CONTROL) | 2u);
    SetReg(UC_ARM_REG_PSP, new_sp);
  } else {
    SetReg(UC_ARM_REG_MSP, new_sp);
  }
  // Only the flags in bits 31 to 27 come from the frame; the exception number is taken from
  // active_.
  SetReg(UC_ARM_REG_APSR_NZCVQ, frame[7] & 0xF8000000u);
  SetReg(UC_ARM_REG_IPSR, active_.empty() ? 0u : active_.back().exception);
  // Enter stacked the address with bit 0 clear; it is set again to stay in Thumb state.
  SetReg(UC_ARM_REG_PC, frame[6] | 1u);
  // A debugger stepping by breakpoints puts one on the EXC_RETURN value a handler returns with:
  // the return is where that step ends.
  if (debug_.IsBreakpoint(exc_return)) debug_stop_ = {DebugStop::kBreakpoint, exc_return};
}

// ---- running ----

uc_err Emulator::RunToBreakpoint() {
  // The block holds a breakpoint after its start: its instructions up to there run one at a time.
  const std::uint32_t target = *run_to_;
  run_to_.reset();
  stepping_ = true;
  step_costed_ = false;
  uc_err err = UC_ERR_OK;
  // Code translated before knows nothing of instruction counts and would run whole.
  uc_ctl_remove_cache(uc_, Reg(UC_ARM_REG_PC) & ~1u, (Reg(UC_ARM_REG_PC) & ~1u) + 2);
  // The limit ends the loop if a branch leads away from the target. Run then returns as after an
  // ordinary stop, with no breakpoint reported.
  for (int i = 0; i < 64 && err == UC_ERR_OK && !fault_; ++i) {
    const std::uint32_t pc = Reg(UC_ARM_REG_PC) & ~1u;
    if (pc == target) {
      debug_stop_ = {DebugStop::kBreakpoint, target};
      break;
    }
    // An exception return came before the target; Run handles it after this.
    if (pc >= kExcReturnBase) break;
    err = uc_emu_start(uc_, pc | 1u, 0xFFFFFFFFu, 0, 1);
  }
  stepping_ = false;
  return err;
}

// Decides what a recorded fault does: true if the core took it as a HardFault and can run on,
// false if it ends the run. Needs fault_ to be set.
bool Emulator::Faulted() {
  if (!take_faults || fault_->status == ExitStatus::kLockup) return false;
  // The core takes the fault as a HardFault, through the vector table at address 0; a fault in the
  // HardFault or NMI handler locks it up.
  const bool in_handler =
      std::any_of(active_.begin(), active_.end(), [](const Pending& p) { return p.exception <= 3; });
  // Exceptions up to 3 include NMI, 2, and HardFault, 3. The whole of active_ is searched, not
  // just the handler on top.
  if (in_handler) {
    fault_->status = ExitStatus::kLockup;
    fault_->what = "lock-up: " + fault_->what + ", in the HardFault handler";
    return false;
  }
  const CoreFault taken = *fault_;
  // Cleared before Enter, because Fail keeps an existing fault and would lose one raised while
  // stacking.
  fault_.reset();
  SetReg(UC_ARM_REG_PC, taken.pc | 1u);
  Enter(kHardFault, -1, taken.pc);  // the stacked return address is the faulting instruction's
  if (fault_) return false;         // stacking or the vector failed: a lock-up
  if (on_fault_taken) on_fault_taken(taken, Reg(UC_ARM_REG_PC) & ~1u);
  return true;
}

// True means the caller may call again, whatever ended the run: the deadline, a breakpoint, an SVC
// or an exception return. Once a fault has stayed, it returns false at once until Reset.
bool Emulator::Run(std::uint64_t until_cycle, std::uint64_t max_instructions) {
  if (fault_) return false;
  debug_stop_ = {};
  // The remap comes first: the flushes below depend on the mode, and TakeException reads its
  // vector through address 0.
  if (remap_pending_) {
    remap_pending_ = false;
    alias_mode_ = mcu_.syscfg().MemMode();
    MapAlias();
  }
  for (const auto& [addr, size] : stale_code_) {
    FlushCode(addr, size);
    // The same flash code may have been translated at both addresses: offset 0x1000 runs as
    // kFlashBase + 0x1000 and as 0x1000.
    if (AliasIsFlash(alias_mode_)) FlushCode(addr - kFlashBase, size);
  }
  stale_code_.clear();
  mcu_.Sync();
  // Read afresh because a debugger may have written the register since the last run; TakeException
  // goes by this copy.
  primask_ = Reg(UC_ARM_REG_PRIMASK) != 0;
  TakeException();
  if (fault_) return Faulted();

  deadline_ = until_cycle;
  reread_primask_ = false;
  single_step_ = max_instructions != 0;  // a debugger's step runs its one instruction, breakpoint or not
  if (single_step_) uc_ctl_remove_cache(uc_, Reg(UC_ARM_REG_PC) & ~1u, (Reg(UC_ARM_REG_PC) & ~1u) + 2);
  // Thumb addresses are even, so the end address is never reached: runs end by uc_emu_stop.
  uc_err err = uc_emu_start(uc_, Reg(UC_ARM_REG_PC) | 1u, 0xFFFFFFFFu, 0, max_instructions);
  if (run_to_ && err == UC_ERR_OK && !fault_) err = RunToBreakpoint();
  run_to_.reset();
  // The last block may have ended with a flash store, and the caller must not see its raw value in
  // the array.
  if (fixup_.pending) ApplyFixup();
  if (fault_) return Faulted();
  const std::uint32_t pc = Reg(UC_ARM_REG_PC);
  if (debug_stop_.kind != DebugStop::kNone) return true;
  // An exception return shows up in two ways: as a fetch error, let through by OnUnmapped, or as a
  // plain stop from OnInterrupt. The PC may have lost bit 0, so 0xFFFFFFF8 is made 0xFFFFFFF9
  // again for Return.
  if ((err == UC_ERR_FETCH_UNMAPPED || err == UC_ERR_OK) && pc >= kExcReturnBase) {
    Return(pc | 1u);
  } else if (err == UC_ERR_INSN_INVALID) {
    Fail(ExitStatus::kHardFault, "hard fault: undefined instruction", std::nullopt, Locate::kAtPc);
  } else if (err != UC_ERR_OK) {
    Fail(ExitStatus::kHardFault, fmt::format("hard fault: {}", uc_strerror(err)), std::nullopt, Locate::kAtPc);
  }
  // Return and Fail above may have recorded a fault, which can still be taken as a HardFault.
  return fault_ ? Faulted() : true;
}

}  // namespace vboard
