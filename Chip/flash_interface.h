// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// Flash memory interface (FLITF) and the 256 KB main flash array it programs and erases, as RM0091
// describes them: key-protected control register, half-word programming that can only clear bits,
// 2 KB page erase, BSY/EOP/PGERR/WRPRTERR, operation times during which reads of the array stall.
// Test back doors inject failures and power cuts and record every operation that reached the array.
// An operation changes the array when it starts; nothing can read the change earlier than its end,
// since reads of the array stall while BSY is set. The cells' earlier contents are kept for the last
// few operations, so that a power cut part way through one leaves what the silicon leaves.
#pragma once

#include <array>
#include <bitset>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "Chip/clock.h"
#include "Chip/fault.h"
#include "Chip/peripheral.h"
#include "Chip/rcc.h"
#include "Chip/wired.h"
#include "MemoryMap/memory_map.h"

namespace chip {

class FlashInterface : public Peripheral {
 public:
  static constexpr std::uint32_t kArrayBase = FLASH_BASE, kPageSize = FLASH_PAGE_SIZE;
  static constexpr std::uint32_t kAcr = 0x00, kKeyr = 0x04, kSr = 0x0C, kCr = 0x10, kAr = 0x14;
  static constexpr std::uint32_t kAcrLatency = 0x7u, kAcrPrftbe = 1u << 4, kAcrPrftbs = 1u << 5;
  // The fastest HCLK at which the array answers in time with no wait state, and with one; one wait
  // state is the most the interface offers.
  static constexpr std::uint32_t kNoWaitStateMaxHz = 24'000'000, kOneWaitStateMaxHz = 48'000'000;
  static constexpr std::uint32_t kKey1 = 0x45670123, kKey2 = 0xCDEF89AB;
  static constexpr std::uint32_t kSrBsy = 1u << 0, kSrPgErr = 1u << 2, kSrWrPrtErr = 1u << 4, kSrEop = 1u << 5;
  static constexpr std::uint32_t kCrPg = 1u << 0, kCrPer = 1u << 1, kCrMer = 1u << 2, kCrStrt = 1u << 6,
                                 kCrLock = 1u << 7;

  enum class Op { kProgram, kPageErase, kMassErase };
  // One operation that reached the array (refused ones included): a half-word or a whole page.
  struct Touch {
    Op op;
    std::uint32_t addr;
    std::uint32_t size;
  };
  struct Counts {
    std::uint64_t programs = 0, page_erases = 0, mass_erases = 0;
    std::uint64_t errors = 0;   // operations refused with PGERR or WRPRTERR, injected ones included
    std::uint64_t unlocks = 0;  // key sequences that opened CR
    std::uint64_t operations() const { return programs + page_erases + mass_erases; }
  };

  // rcc tells whether the HSI runs, which programming and erasing need.
  FlashInterface(Clock& clock, FaultSink& faults, const Rcc& rcc, std::span<std::uint8_t> array);

  std::uint32_t Read(std::uint32_t offset, unsigned size) override;
  void Write(std::uint32_t offset, std::uint32_t value, unsigned size) override;
  std::uint32_t Peek(std::uint32_t offset, unsigned size) override;
  // Power-on reset: registers locked and idle, power back on; the array keeps its contents and the
  // test settings and records below survive.
  void Reset() override;
  void Sync() override;
  std::uint64_t NextEventPs() const override;

  // A CPU write into the array (offset from 0x08000000): programming while PG is set, else a bus error.
  void ArrayWrite(std::uint32_t offset, std::uint32_t value, unsigned size);
  // A CPU read of the array stalls while an operation runs.
  void BeforeArrayRead() {
    if (busy_ && powered_) Stall();
  }
  // Any CPU access: with the code in flash, the fetch of the instruction that makes it stalls too,
  // and goes wrong when the array is read too fast.
  void BeforeCpuAccess() {
    if (!code_in_flash) return;
    BeforeArrayRead();
    if (TooFewWaitStates()) FetchGoesWrong();
  }
  // Whether reads of the array come too soon for it to answer at the present HCLK: above 24 MHz
  // with ACR's LATENCY at 0, or above 48 MHz at all. The bits read have not settled then: data
  // comes back wrong and instructions fetched are garbage, which the core takes as a HardFault.
  bool TooFewWaitStates() const {
    const std::uint32_t hz = clock_->Hz();
    return hz > kOneWaitStateMaxHz || (hz > kNoWaitStateMaxHz && (acr_ & kAcrLatency) == 0);
  }
  // What a data read of the array gives when it comes too soon: value with some of its bits wrong.
  std::uint32_t Unsettled(std::uint32_t value, unsigned size);

  bool Busy() const { return busy_ && clock_->NowPs() < busy_until_ps_; }
  bool powered() const { return powered_; }

  // Operation times in picoseconds (data sheet: half-word 40 / 53.5 / 60 us, page and mass erase 20 to 40 ms).
  static constexpr std::uint64_t kProgramPs = 53'500'000, kProgramMaxPs = 60'000'000, kEraseMaxPs = 40'000'000'000;
  std::uint64_t program_ps = kProgramPs;
  std::uint64_t page_erase_ps = kEraseMaxPs;
  std::uint64_t mass_erase_ps = kEraseMaxPs;
  // The bootloader runs from flash, so during an operation the core waits at its next instruction
  // fetch and sees BSY only once the operation is over. Off: as if the code ran from SRAM, polling
  // BSY while the operation runs.
  bool code_in_flash = true;

  // Fault injection, counted from the call: n = 1 is the next one, 0 cancels. A failed program
  // raises PGERR, a failed erase WRPRTERR; neither changes the array.
  void FailNthProgram(unsigned n) { fail_program_in_ = n; }
  void FailNthErase(unsigned n) { fail_erase_in_ = n; }
  // Power goes at the nth operation (of any kind) that starts. Plain: just before it, so it changes
  // nothing. Torn: part way through it, at torn_point (0 to 1) or, unset, a point from torn_seed.
  // Then on_power_cut runs (it normally ends the process); without one the model aborts.
  void CutPowerAt(unsigned n, bool torn) {
    cut_in_ = n;
    cut_torn_ = torn;
  }
  // Power goes at at_ps, which may lie a little in the past (a caller whose clock lags virtual
  // time): an operation under way then is left part way, one started later never happened. With
  // none under way and next_if_idle, power goes part way through the next operation instead and
  // the call returns false; otherwise power is gone on return.
  bool CutPowerAtPs(std::uint64_t at_ps, bool next_if_idle);
  std::function<void()> on_power_cut;
  // An operation cut short: an erase leaves its cells between programmed and erased (a cell's bits
  // come up in a mix, whole half-words first or last, more of them the later the cut), a program
  // only some of its 1 -> 0 transitions. Which bits, and where a torn CutPowerAt cuts, come from
  // the seed: the same seed gives the same cells.
  std::uint64_t torn_seed = 1;
  std::optional<double> torn_point;
  // What the last power cut did to the array.
  struct Cut {
    bool in_operation = false;  // false: between operations, the array untouched
    Op op = Op::kProgram;
    std::uint32_t addr = 0;  // the operation's first address
    double done = 0;         // how far it had come, 0 to 1
  };
  const Cut& last_cut() const { return last_cut_; }
  void SetWriteProtected(unsigned page, bool on) { protected_.set(page, on); }
  // A worn cell: the given bits of the half-word at addr no longer program and stay at 1. The
  // interface does not read back what it programmed, so the operation still ends with EOP and
  // no PGERR; only reading the cell shows it. Erasing does not heal it; 0 heals it.
  void StickBitsAtOne(std::uint32_t addr, std::uint16_t bits) { stuck_[addr & ~1u] = bits; }

  const Counts& counts() const { return counts_; }
  const std::vector<Touch>& touches() const { return touches_; }
  void ClearRecord() {
    counts_ = {};
    touches_.clear();
  }
  // True when every operation recorded so far lay inside first..last (inclusive).
  bool TouchedOnlyInside(std::uint32_t first, std::uint32_t last) const;

 private:
  std::uint32_t SrNow() const;
  void Stall();
  void WriteKey(std::uint32_t value, unsigned size);
  void WriteCr(std::uint32_t value);
  void StartErase(bool mass);
  // True when the countdown reaches this operation.
  static bool Due(unsigned& countdown);
  // An operation starts on the cells first..first+bytes: they are kept as they were, BSY rises.
  void Begin(Op op, std::uint32_t first, std::uint32_t bytes, std::uint64_t ps);
  // After the operation's change is in the array: power goes here when a CutPowerAt is due.
  void CutIfDue();
  // Leaves the cells of an operation as a cut at point done (0 to 1) leaves them.
  void Tear(std::size_t index, double done);
  // Where a torn cut falls in the operation that starts now.
  double SeededPoint() const;
  void PowerDown();

  void FetchGoesWrong();

  Wired<Clock*> clock_;
  Wired<FaultSink*> faults_;
  Wired<const Rcc*> rcc_;
  Wired<std::span<std::uint8_t>> array_;

  std::uint32_t acr_ = 0, sr_ = 0, cr_ = 0, ar_ = 0;
  unsigned key_stage_ = 0;
  bool locked_up_ = false;  // a wrong key sequence: no unlock until reset
  bool busy_ = false;
  std::uint64_t busy_until_ps_ = 0;
  bool powered_ = true;
  std::uint64_t unsettled_reads_ = 0;

  unsigned fail_program_in_ = 0, fail_erase_in_ = 0, cut_in_ = 0;
  bool cut_torn_ = false;
  struct Running {
    Op op;
    std::uint32_t first;  // offset into the array
    std::vector<std::uint8_t> before;
    std::uint64_t start_ps, end_ps;
  };
  // The last few operations, newest last: enough for a cut a little in the past. They sit in a ring
  // of cells that keep their room from one operation to the next (and across a copy of the chip),
  // so that an operation allocates nothing once its cell has held one as large.
  class Recent {
   public:
    static constexpr std::size_t kKept = 4;
    std::size_t size() const { return size_; }
    const Running& operator[](std::size_t i) const { return ops_[(first_ + i) % kKept]; }
    const Running& back() const { return (*this)[size_ - 1]; }
    void clear() { first_ = size_ = 0; }
    // The cell of an operation that starts now; the oldest one is given up when all are taken.
    Running& Add() {
      if (size_ == kKept) first_ = (first_ + 1) % kKept;
      else size_++;
      return ops_[(first_ + size_ - 1) % kKept];
    }

   private:
    std::array<Running, kKept> ops_{};
    std::size_t first_ = 0, size_ = 0;
  };
  Recent recent_;
  Cut last_cut_;
  std::bitset<128> protected_;
  std::map<std::uint32_t, std::uint16_t> stuck_;
  Counts counts_;
  std::vector<Touch> touches_;
};

}  // namespace chip
