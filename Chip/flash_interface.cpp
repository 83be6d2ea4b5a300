// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
#include "Chip/flash_interface.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace chip {

namespace {
// Keeps the flash registers and applies programs and erases to the caller's byte array. A write
// first settles an operation whose time is up; one that passes the checks goes through Begin, the
// change of the cells and CutIfDue, in that order. The cells change at once, while a deadline on
// the shared clock stands for the operation's duration. Begin keeps the old cells in recent_, from
// which Tear puts back the bits that a power cut came too early for. After a cut, register and
// array writes are ignored until Reset.
constexpr std::uint32_t kAcrReset = 0x30;  // prefetch buffer enabled, zero wait states
constexpr std::uint32_t kCrErrie = 1u << 10, kCrEopie = 1u << 12;
constexpr std::uint32_t kSrClearable = FlashInterface::kSrPgErr | FlashInterface::kSrWrPrtErr | FlashInterface::kSrEop;

// Has no state of its own, so equal inputs give equal results and a torn operation can be repeated
// from its seed.
std::uint64_t Mix(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}
// A number in [0, 1) that the seed and what it is for decide.
double Unit(std::uint64_t seed, std::uint64_t what) {
  // The shift leaves 53 bits, as many as a double holds exactly, so the result never rounds up to
  // 1.
  return static_cast<double>(Mix(seed ^ Mix(what)) >> 11) * 0x1.0p-53;
}
// These tags sit above bit 40, while a bit number in a 256 KB array stays below 2^21, so the uses
// never share an input of Mix.
constexpr std::uint64_t kForHalfWord = 1ull << 40, kForBit = 2ull << 40, kForPoint = 3ull << 40,
                        kForUnsettled = 4ull << 40;
}  // namespace

FlashInterface::FlashInterface(Clock& clock, FaultSink& faults, const Rcc& rcc, std::span<std::uint8_t> array)
    : clock_(&clock), faults_(&faults), rcc_(&rcc), array_(array) {
  Reset();
}

void FlashInterface::Reset() {
  acr_ = kAcrReset;
  sr_ = 0;
  cr_ = kCrLock;
  ar_ = 0;
  key_stage_ = 0;
  locked_up_ = false;
  busy_ = false;
  powered_ = true;
  recent_.clear();
}

void FlashInterface::Sync() {
  if (busy_ && clock_->NowPs() >= busy_until_ps_) {
    busy_ = false;
    sr_ |= kSrEop;
    cr_ &= ~kCrStrt;
  }
}

std::uint64_t FlashInterface::NextEventPs() const { return busy_ ? busy_until_ps_ : UINT64_MAX; }

// Shows the end of an operation without storing it, so that Peek agrees with what Read gives after
// Sync and still changes nothing.
std::uint32_t FlashInterface::SrNow() const {
  if (!busy_) return sr_;
  return Busy() ? sr_ | kSrBsy : sr_ | kSrEop;
}

std::uint32_t FlashInterface::Unsettled(std::uint32_t value, unsigned size) {
  // Which bits go wrong changes from read to read, and at least one always does.
  const std::uint32_t mask = size == 4 ? 0xFFFFFFFFu : (1u << (size * 8u)) - 1u;
  const auto wrong = static_cast<std::uint32_t>(Mix(kForUnsettled | unsettled_reads_++));
  return value ^ ((wrong & mask) | 1u);
}

void FlashInterface::FetchGoesWrong() {
  char what[96];
  std::snprintf(what, sizeof what, "instruction fetch at %u Hz with LATENCY %u", clock_->Hz(), acr_ & kAcrLatency);
  faults_->Raise({FaultKind::kTooFewWaitStates, kArrayBase, 2, false, what});
}

std::uint32_t FlashInterface::Peek(std::uint32_t offset, unsigned size) {
  if (!powered_) return 0;
  std::uint32_t value = 0;
  switch (offset & ~3u) {
    case kAcr: value = acr_; break;
    case kSr: value = SrNow(); break;
    case kCr: value = busy_ && !Busy() ? cr_ & ~kCrStrt : cr_; break;
    case kAr: value = ar_; break;
    default: break;  // KEYR is write-only; option bytes are not modelled
  }
  return NarrowRead(value, offset, size);
}

std::uint32_t FlashInterface::Read(std::uint32_t offset, unsigned size) {
  Sync();
  return Peek(offset, size);
}

void FlashInterface::Write(std::uint32_t offset, std::uint32_t value, unsigned size) {
  if (!powered_) return;
  Sync();
  const std::uint32_t reg = offset & ~3u;
  switch (reg) {
    case kAcr: {
      // PRFTBS is masked out of the written value and follows PRFTBE instead.
      const std::uint32_t acr = WidenWrite(acr_, offset, value, size) & (kAcrLatency | kAcrPrftbe);
      acr_ = acr | ((acr & kAcrPrftbe) ? kAcrPrftbs : 0u);
      break;
    }
    case kKeyr: WriteKey(value, size); break;
    // A 1 clears its flag. The merge starts from 0 and not from sr_, so that flags already set are
    // not taken for written ones.
    case kSr: sr_ &= ~(WidenWrite(0, offset, value, size) & kSrClearable); break;
    case kCr: WriteCr(WidenWrite(cr_, offset, value, size)); break;
    case kAr:
      if (!Busy()) ar_ = WidenWrite(ar_, offset, value, size);
      break;
    default: break;
  }
}

// KEY1 then KEY2 opens CR; anything else, keys written while open included, is a bus error and
// keeps CR locked until the next reset.
void FlashInterface::WriteKey(std::uint32_t value, unsigned size) {
  const bool expected = size == 4 && !locked_up_ && (cr_ & kCrLock) && value == (key_stage_ == 0 ? kKey1 : kKey2);
  if (!expected) {
    // The lock is in place before the fault is raised, so it holds even if the handler does not
    // return here.
    locked_up_ = true;
    key_stage_ = 0;
    cr_ |= kCrLock;
    faults_->Raise({FaultKind::kReadOnly, kArrayBase, size, true, "FLASH_KEYR: wrong key sequence"});
    return;
  }
  if (key_stage_ == 0) {
    key_stage_ = 1;
    return;
  }
  key_stage_ = 0;
  cr_ &= ~kCrLock;
  counts_.unlocks++;
}

void FlashInterface::WriteCr(std::uint32_t value) {
  if (cr_ & kCrLock) return;  // CR is not writable while locked
  const bool running = Busy();
  // STRT is left out, as StartErase sets it once an erase has really begun. With PER and MER both
  // set, the page erase wins.
  std::uint32_t next = value & (kCrPg | kCrPer | kCrMer | kCrErrie | kCrEopie | kCrLock);
  if (running) next |= cr_ & kCrStrt;  // STRT clears only with BSY
  cr_ = next;
  if (value & kCrLock) key_stage_ = 0;
  // STRT starts an erase; writing it again while one runs starts nothing new.
  if ((value & kCrStrt) && !running && (next & (kCrPer | kCrMer))) StartErase((next & kCrPer) == 0);
}

// Counts one operation and disarms itself: a countdown of 3 gives false, false, true, and then
// false while it stays at 0.
bool FlashInterface::Due(unsigned& countdown) {
  if (countdown == 0) return false;
  return --countdown == 0;
}

// Must run before the cells change, because it copies them as they are now. The end time it stores
// is what Busy compares with the clock.
void FlashInterface::Begin(Op op, std::uint32_t first, std::uint32_t bytes, std::uint64_t ps) {
  const auto cells = array_->subspan(first, bytes);
  const std::uint64_t now = clock_->NowPs();
  Running& r = recent_.Add();
  r.op = op;
  r.first = first;
  r.before.assign(cells.begin(), cells.end());
  r.start_ps = now;
  r.end_ps = now + ps;
  busy_ = true;
  busy_until_ps_ = now + ps;
}

// Needs the finished result in the array and the old contents in the record; bits that differ and
// were not reached go back to their old value. At done 0 no bit is reached, which undoes the
// operation completely.
void FlashInterface::Tear(std::size_t index, double done) {
  const Running& r = recent_[index];
  const auto cells = array_->subspan(r.first, r.before.size());
  for (std::size_t i = 0; i < cells.size(); i++) {
    const std::uint8_t changed = cells[i] ^ r.before[i];
    if (changed == 0) continue;
    const std::uint64_t cell = r.first + i;
    // An erase moves a half-word's bits together, give or take a quarter of its time; a program's
    // bits each go their own way.
    const bool erase = r.op != Op::kProgram;
    // The half-word's share stays below 0.75 and the bit's below 0.25, so their sum is below 1 and
    // a cut at done 1 leaves the erase complete.
    const double word = erase ? 0.75 * Unit(torn_seed, kForHalfWord | cell / 2) : 0.0;
    std::uint8_t reached = 0;
    for (unsigned bit = 0; bit < 8; bit++) {
      if (!((changed >> bit) & 1u)) continue;
      const double at = word + (erase ? 0.25 : 1.0) * Unit(torn_seed, kForBit | (cell * 8 + bit));
      if (at < done) reached = static_cast<std::uint8_t>(reached | (1u << bit));
    }
    // Example: before 0xFF, now 0x0F, reached 0x30. Bits 4 and 5 have gone to 0, bits 6 and 7 go
    // back to 1, and the cell holds 0xCF.
    cells[i] = static_cast<std::uint8_t>((cells[i] & reached) | (r.before[i] & ~reached));
  }
}

double FlashInterface::SeededPoint() const {
  // The operation count is part of the input, so cuts in different operations fall at different
  // points under one seed.
  return torn_point ? *torn_point : Unit(torn_seed, kForPoint | counts_.operations());
}

void FlashInterface::CutIfDue() {
  if (!Due(cut_in_)) return;
  const Running& r = recent_.back();
  const double done = cut_torn_ ? SeededPoint() : 0.0;
  // Virtual time moves to the moment of the cut before power goes. An untorn cut has done 0, so
  // the clock stays at the start and Tear restores the cells.
  clock_->AdvanceToPs(r.start_ps + static_cast<std::uint64_t>(done * static_cast<double>(r.end_ps - r.start_ps)));
  Tear(recent_.size() - 1, done);
  last_cut_ = cut_torn_ ? Cut{true, r.op, kArrayBase + r.first, done} : Cut{};
  PowerDown();
}

bool FlashInterface::CutPowerAtPs(std::uint64_t at_ps, bool next_if_idle) {
  if (!powered_) return true;
  // A time still to come counts as now.
  at_ps = std::min(at_ps, clock_->NowPs());
  std::size_t later = recent_.size();  // the first operation that started after the cut
  while (later > 0 && recent_[later - 1].start_ps > at_ps) later--;
  std::optional<std::size_t> torn;
  double done = 0;
  if (later > 0 && at_ps < recent_[later - 1].end_ps) {
    const Running& r = recent_[later - 1];
    torn = later - 1;
    // The loop above ensures at_ps is not before the start. A cut 10.7 us into a program of 53.5
    // us gives 0.2.
    done = static_cast<double>(at_ps - r.start_ps) / static_cast<double>(r.end_ps - r.start_ps);
  } else if (next_if_idle) {
    if (later == recent_.size()) {
      // Nothing has started since at_ps, so the cut is armed for the next operation and power
      // stays on for now.
      CutPowerAt(1, true);
      return false;
    }
    torn = later++;  // the next one started within the caller's lag
    done = SeededPoint();
  }
  // The order matters where operations overlap: for a half-word that went 0xFFFF, 0x1234, 0x0000,
  // undoing the newest first ends at 0xFFFF, the other way round at 0x1234.
  for (std::size_t i = recent_.size(); i-- > later;) Tear(i, 0.0);  // newest first
  last_cut_ = {};
  if (torn) {
    Tear(*torn, done);
    last_cut_ = {true, recent_[*torn].op, kArrayBase + recent_[*torn].first, done};
  }
  PowerDown();
  return true;
}

// Callers set last_cut_ and the cells first, since the handler may end the process. Power is
// already off when it runs.
void FlashInterface::PowerDown() {
  powered_ = false;
  busy_ = false;
  if (!on_power_cut) {
    std::fprintf(stderr, "chip model: power cut with no on_power_cut handler\n");
    std::abort();
  }
  on_power_cut();
}

void FlashInterface::StartErase(bool mass) {
  std::uint32_t first = 0, bytes = static_cast<std::uint32_t>(array_->size());
  if (!mass) {
    // An address outside the array selects no page: nothing happens.
    if (ar_ < kArrayBase || ar_ - kArrayBase >= array_->size()) {
      cr_ &= ~kCrStrt;
      return;
    }
    // Any address in a page selects it: with 2 KB pages, offset 0x1234 gives 0x1000.
    first = (ar_ - kArrayBase) / kPageSize * kPageSize;
    bytes = kPageSize;
  }
  // The program and erase machine runs on the HSI: without it nothing starts, and no EOP comes.
  if (!rcc_->HsiReady()) {
    cr_ &= ~kCrStrt;
    return;
  }
  touches_.push_back({mass ? Op::kMassErase : Op::kPageErase, kArrayBase + first, bytes});
  // One protected page is enough to refuse a mass erase.
  const bool refused = mass ? protected_.any() : protected_[first / kPageSize];
  // Due comes first so that its countdown also moves on an erase that protection refuses.
  if (Due(fail_erase_in_) || refused) {
    sr_ |= kSrWrPrtErr;
    counts_.errors++;
    cr_ &= ~kCrStrt;
    return;
  }
  (mass ? counts_.mass_erases : counts_.page_erases)++;
  Begin(mass ? Op::kMassErase : Op::kPageErase, first, bytes, mass ? mass_erase_ps : page_erase_ps);
  const auto cells = array_->subspan(first, bytes);
  std::fill(cells.begin(), cells.end(), 0xFF);
  // Set before CutIfDue, which may not return.
  cr_ |= kCrStrt;
  CutIfDue();
}

void FlashInterface::Stall() {
  if (!busy_) return;  // the common case, without a look at the time
  // The waiting core is modelled by moving the clock to the end of the operation; Sync then clears
  // the busy state and sets EOP.
  if (Busy()) clock_->AdvanceToPs(busy_until_ps_);
  Sync();
}

void FlashInterface::ArrayWrite(std::uint32_t offset, std::uint32_t value, unsigned size) {
  if (!powered_) return;
  // Waits before looking at CR and the old cells, so back-to-back writes run one after the other.
  Stall();
  const std::uint32_t addr = kArrayBase + offset;
  if (!(cr_ & kCrPg) || (cr_ & kCrLock)) {
    faults_->Raise({FaultKind::kReadOnly, addr, size, true, "flash array written without PG"});
    return;
  }
  if (size != 2) {
    faults_->Raise({FaultKind::kBadWidth, addr, size, true, "flash programming is by half-word"});
    return;
  }
  if (!rcc_->HsiReady()) return;  // as for an erase
  touches_.push_back({Op::kProgram, addr, 2});
  // The lower address holds the low byte, here and when the result is stored.
  const std::uint16_t old = static_cast<std::uint16_t>((*array_)[offset] | ((*array_)[offset + 1] << 8));
  const std::uint16_t want = static_cast<std::uint16_t>(value);
  std::uint32_t error = 0;
  // Writing 0x0000 over a programmed half-word is allowed; any other value needs it to read
  // 0xFFFF.
  if (Due(fail_program_in_) || (old != 0xFFFF && want != 0)) error = kSrPgErr;
  else if (protected_[offset / kPageSize]) error = kSrWrPrtErr;
  if (error != 0) {
    sr_ |= error;
    counts_.errors++;
    return;
  }
  counts_.programs++;
  // Programming only clears bits: an erased cell takes the value, a programmed one only 0x0000.
  std::uint16_t result = old & want;
  // Example: 0x1234 written to an erased half-word whose bit 0 is stuck leaves 0x1235.
  if (const auto worn = stuck_.find(addr); worn != stuck_.end()) result |= worn->second;
  Begin(Op::kProgram, offset, 2, program_ps);
  (*array_)[offset] = static_cast<std::uint8_t>(result);
  (*array_)[offset + 1] = static_cast<std::uint8_t>(result >> 8);
  CutIfDue();
}

bool FlashInterface::TouchedOnlyInside(std::uint32_t first, std::uint32_t last) const {
  // Compares the last byte touched, so 2 bytes at 0x080007FE fit a range ending at 0x080007FF. An
  // empty record gives true.
  return std::all_of(touches_.begin(), touches_.end(),
                     [&](const Touch& t) { return t.addr >= first && t.addr + (t.size - 1) <= last; });
}

}  // namespace chip
