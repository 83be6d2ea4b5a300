#include "Chip/flash_interface.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace chip {

namespace {
constexpr std::uint32_t kAcrReset = 0x30;  // prefetch buffer enabled, zero wait states
constexpr std::uint32_t kAcrLatency = 0x7, kAcrPrftbe = 1u << 4, kAcrPrftbs = 1u << 5;
constexpr std::uint32_t kCrErrie = 1u << 10, kCrEopie = 1u << 12;
constexpr std::uint32_t kSrClearable = FlashInterface::kSrPgErr | FlashInterface::kSrWrPrtErr | FlashInterface::kSrEop;
// A partly erased cell has come only part of the way to all ones.
constexpr std::uint8_t kTornEraseBits = 0x0F;

// A torn program clears every other one of the bits it was to clear, starting with the lowest.
std::uint16_t TornClear(std::uint16_t to_clear) {
  std::uint16_t cleared = 0;
  bool take = true;
  for (unsigned bit = 0; bit < 16; bit++) {
    if ((to_clear >> bit) & 1u) {
      if (take) cleared = static_cast<std::uint16_t>(cleared | (1u << bit));
      take = !take;
    }
  }
  return cleared;
}
}  // namespace

FlashInterface::FlashInterface(Clock& clock, FaultSink& faults, std::span<std::uint8_t> array)
    : clock_(&clock), faults_(&faults), array_(array) {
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
}

void FlashInterface::Sync() {
  if (busy_ && clock_->NowPs() >= busy_until_ps_) {
    busy_ = false;
    sr_ |= kSrEop;
    cr_ &= ~kCrStrt;
  }
}

std::uint64_t FlashInterface::NextEventPs() const { return busy_ ? busy_until_ps_ : UINT64_MAX; }

std::uint32_t FlashInterface::SrNow() const {
  if (!busy_) return sr_;
  return Busy() ? sr_ | kSrBsy : sr_ | kSrEop;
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
      const std::uint32_t acr = WidenWrite(acr_, offset, value, size) & (kAcrLatency | kAcrPrftbe);
      acr_ = acr | ((acr & kAcrPrftbe) ? kAcrPrftbs : 0u);
      break;
    }
    case kKeyr: WriteKey(value, size); break;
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
  std::uint32_t next = value & (kCrPg | kCrPer | kCrMer | kCrErrie | kCrEopie | kCrLock);
  if (running) next |= cr_ & kCrStrt;  // STRT clears only with BSY
  cr_ = next;
  if (value & kCrLock) key_stage_ = 0;
  // STRT starts an erase; writing it again while one runs starts nothing new.
  if ((value & kCrStrt) && !running && (next & (kCrPer | kCrMer))) StartErase((next & kCrPer) == 0);
}

bool FlashInterface::Due(unsigned& countdown) {
  if (countdown == 0) return false;
  return --countdown == 0;
}

bool FlashInterface::CutsPower() { return Due(cut_in_); }

void FlashInterface::PowerDown() {
  powered_ = false;
  busy_ = false;
  if (!on_power_cut) {
    std::fprintf(stderr, "chip model: power cut with no on_power_cut handler\n");
    std::abort();
  }
  on_power_cut();
}

void FlashInterface::StartBusy(std::uint64_t ps) {
  busy_ = true;
  busy_until_ps_ = clock_->NowPs() + ps;
}

void FlashInterface::StartErase(bool mass) {
  std::uint32_t first = 0, bytes = static_cast<std::uint32_t>(array_->size());
  if (!mass) {
    // An address outside the array selects no page: nothing happens.
    if (ar_ < kArrayBase || ar_ - kArrayBase >= array_->size()) {
      cr_ &= ~kCrStrt;
      return;
    }
    first = (ar_ - kArrayBase) / kPageSize * kPageSize;
    bytes = kPageSize;
  }
  touches_.push_back({mass ? Op::kMassErase : Op::kPageErase, kArrayBase + first, bytes});
  const bool refused = mass ? protected_.any() : protected_[first / kPageSize];
  if (Due(fail_erase_in_) || refused) {
    sr_ |= kSrWrPrtErr;
    counts_.errors++;
    cr_ &= ~kCrStrt;
    return;
  }
  (mass ? counts_.mass_erases : counts_.page_erases)++;
  const auto cells = array_->subspan(first, bytes);
  if (CutsPower()) {
    if (cut_torn_)
      for (auto& b : cells) b |= kTornEraseBits;
    PowerDown();
    return;
  }
  std::fill(cells.begin(), cells.end(), 0xFF);
  cr_ |= kCrStrt;
  StartBusy(mass ? mass_erase_ps : page_erase_ps);
}

void FlashInterface::Stall() {
  if (!busy_) return;  // the common case, without a look at the time
  if (Busy()) clock_->AdvanceToPs(busy_until_ps_);
  Sync();
}

void FlashInterface::ArrayWrite(std::uint32_t offset, std::uint32_t value, unsigned size) {
  if (!powered_) return;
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
  touches_.push_back({Op::kProgram, addr, 2});
  const std::uint16_t old = static_cast<std::uint16_t>((*array_)[offset] | ((*array_)[offset + 1] << 8));
  const std::uint16_t want = static_cast<std::uint16_t>(value);
  std::uint32_t error = 0;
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
  if (const auto worn = stuck_.find(addr); worn != stuck_.end()) result |= worn->second;
  const bool cut = CutsPower();
  if (cut) result = cut_torn_ ? static_cast<std::uint16_t>(old & ~TornClear(old & ~want)) : old;
  (*array_)[offset] = static_cast<std::uint8_t>(result);
  (*array_)[offset + 1] = static_cast<std::uint8_t>(result >> 8);
  if (cut) {
    PowerDown();
    return;
  }
  StartBusy(program_ps);
}

bool FlashInterface::TouchedOnlyInside(std::uint32_t first, std::uint32_t last) const {
  return std::all_of(touches_.begin(), touches_.end(),
                     [&](const Touch& t) { return t.addr >= first && t.addr + (t.size - 1) <= last; });
}

}  // namespace chip
