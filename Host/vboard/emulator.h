// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// The Cortex-M0 core on Unicorn with the chip model behind its bus: memories mapped straight onto
// the model's arrays, peripherals and the private peripheral bus through the model's registers,
// flash writes through the flash interface, exceptions entered and left as the M0 does, and
// virtual time advanced from the instructions that ran.
#pragma once

#include <unicorn/unicorn.h>

#include <bitset>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "Chip/chip.h"
#include "Host/vboard/debug_stops.h"
#include "Host/vboard/exceptions.h"
#include "Host/vboard/thumb.h"

namespace vboard {

// How a run ends; each fault has a status of its own.
enum class ExitStatus : int {
  kOk = 0,
  kUsage = 1,
  kHardFault = 2,
  kLockup = 3,
  kUnmapped = 4,
  kBadWidth = 5,
  kPowerCut = 6,
};

struct CoreFault {
  ExitStatus status;
  std::string what;
  std::uint32_t pc = 0;
  std::optional<std::uint32_t> addr;
};

std::string Describe(const CoreFault& fault);

class Emulator {
 public:
  static constexpr std::uint32_t kAliasSize = chip::Chip::kAliasSize;

  explicit Emulator(chip::Chip& mcu);
  ~Emulator();
  Emulator(const Emulator&) = delete;
  Emulator& operator=(const Emulator&) = delete;

  // The core's reset: stack pointer and reset vector from address 0, as the chip maps it now.
  // The chip itself is reset by the caller.
  void Reset();
  // Runs until virtual time reaches until_cycle, or earlier when something needs the caller
  // (a fault, RequestStop, a reset request, a remap). False once a fault has ended the run.
  // max_instructions, when not 0, ends the run after that many (a debugger's single step).
  bool Run(std::uint64_t until_cycle, std::uint64_t max_instructions = 0);
  // From a callback during Run: stop at the end of the current block.
  void RequestStop();

  const std::optional<CoreFault>& fault() const { return fault_; }
  std::uint64_t instructions() const { return instructions_; }

  // Called whenever a block starts at addr (the entry of a function the caller watches).
  void WatchEntry(std::uint32_t addr, std::function<void()> fn);
  // Called once after each Reset, at the first block inside [lo, hi).
  void WatchFirstEntry(std::uint32_t lo, std::uint32_t hi, std::function<void(std::uint32_t)> fn);
  // Every data read of the flash array and every block of code run from it (through the alias too),
  // as offsets into the flash. Before the first run only: it costs every load a hook.
  void WatchFlashReads(std::function<void(std::uint32_t offset, std::uint32_t size)> fn);
  // Every peripheral and private-peripheral access, for tracing.
  std::function<void(std::uint32_t addr, std::uint32_t value, unsigned size, bool write)> on_access;

  // A debugger's breakpoints and watchpoints; a run stops before the instruction at a breakpoint,
  // and at the first block after a store changed a watched range. debug_stop() tells why it stopped.
  struct DebugStop {
    enum Kind { kNone, kBreakpoint, kWatchpoint } kind = kNone;
    std::uint32_t addr = 0;
  };
  DebugStops& debug() { return debug_; }
  const DebugStop& debug_stop() const { return debug_stop_; }
  // The debugger resumes at the PC: a breakpoint there lets its instruction run first.
  void ResumeOverBreakpoint() { debug_.ResumeAt(Reg(UC_ARM_REG_PC)); }
  // A debugger's access to registers (Unicorn's numbers) and to memory as the core sees it.
  std::uint32_t ReadReg(int reg) { return Reg(reg); }
  void WriteReg(int reg, std::uint32_t value) { SetReg(reg, value); }
  uc_engine* engine() { return uc_; }
  // Code at [addr, addr + size) changed under the core (a debugger wrote it).
  void CodeChanged(std::uint32_t addr, std::uint32_t size) { FlushCode(addr, size); }

  // Faults taken as the chip takes them: a HardFault through the vector table, a lock-up (which ends
  // running until a reset) only where the core locks up. Off: every fault ends the run.
  bool take_faults = false;
  // A fault taken: what happened and the handler entered.
  std::function<void(const CoreFault&, std::uint32_t handler)> on_fault_taken;

  // Every flash operation that reaches the array, as it starts.
  std::function<void(const chip::FlashInterface::Touch&)> on_flash_operation;

  // Hooks of the engine (public for the C callbacks only).
  void OnBlock(std::uint32_t addr, std::uint32_t size);
  void OnLoad(std::uint32_t addr, unsigned size);
  std::uint32_t OnRead(std::uint32_t addr, unsigned size);
  void OnWrite(std::uint32_t addr, std::uint32_t value, unsigned size);
  bool OnWriteProtected(std::uint32_t addr, unsigned size, std::uint32_t value);
  bool OnUnmapped(uc_mem_type type, std::uint32_t addr, unsigned size);
  void OnInterrupt(std::uint32_t intno);
  void OnSlowStore();

 private:
  struct MmioRegion {
    Emulator* self;
    std::uint32_t base;
  };
  struct CostEntry {
    std::uint32_t size = 0;
    BlockCost cost;
  };
  struct Fixup {
    bool pending = false;
    std::uint32_t offset = 0;
    unsigned size = 0;
    std::uint8_t bytes[4] = {};
  };

  void MapAlias();
  const BlockCost& Cost(std::uint32_t addr, std::uint32_t size);
  void ApplyFixup();
  void AfterAccess(std::uint32_t addr, bool write);
  void TrackFlashOperations();
  bool ExecutingFromFlash() const;
  void StopIfDeliverable();
  // Where the faulting instruction is found: at the PC, or by the data access it made.
  enum class Locate { kAtPc, kRead, kWrite };
  void Fail(ExitStatus status, std::string what, std::optional<std::uint32_t> addr, Locate locate);
  Registers ReadRegisters();
  std::uint32_t Reg(int reg);
  void SetReg(int reg, std::uint32_t value);
  bool TakeException();
  void Enter(unsigned exception, int priority, std::uint32_t return_pc);
  void Return(std::uint32_t exc_return);
  void FlushCode(std::uint32_t addr, std::uint32_t size);
  void FlushAllCode();
  uc_err RunToBreakpoint();
  bool Faulted();
  void NoteSramCode(std::uint32_t page);

  chip::Chip& mcu_;
  uc_engine* uc_ = nullptr;
  std::vector<MmioRegion> regions_;

  std::uint64_t deadline_ = 0;
  std::uint64_t instructions_ = 0;
  std::uint32_t block_addr_ = 0, block_size_ = 0;

  // Costs of flash blocks by half-word index; other code (SRAM, the alias) in a map.
  std::vector<CostEntry> flash_costs_;
  std::unordered_map<std::uint64_t, BlockCost> other_costs_;

  std::uint32_t alias_mode_ = 0;
  std::uint32_t alias_size_ = 0;
  bool remap_pending_ = false;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> stale_code_;  // flash ranges changed since the last run
  std::size_t touches_seen_ = 0;
  Fixup fixup_;
  // SRAM pages (1 KB) that code has run from: their stores must go on looking for stale
  // translations; all others may skip that (fast_stores.h).
  std::bitset<chip::Chip::kSramSize / 1024> sram_code_;
  std::uint64_t blocks_ = 0, marked_at_block_ = ~0ull;

  bool primask_ = false;
  bool reread_primask_ = false;
  std::vector<Pending> active_;
  bool svc_pending_ = false;

  std::optional<CoreFault> fault_;

  DebugStops debug_;
  DebugStop debug_stop_;
  std::optional<std::uint32_t> run_to_;
  bool stepping_ = false, step_costed_ = false, single_step_ = false;

  std::uint32_t watch_addr_ = 1;  // never a block address (they are even)
  std::function<void()> watch_fn_;
  std::uint32_t first_lo_ = 0, first_hi_ = 0;
  bool first_seen_ = true;
  std::function<void(std::uint32_t)> first_fn_;
  std::function<void(std::uint32_t, std::uint32_t)> flash_read_fn_;
  bool FlashOffset(std::uint32_t addr, std::uint32_t& offset) const;
};

}  // namespace vboard
