// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
#include "Chip/rcc.h"

#include <algorithm>

namespace chip {

namespace {
constexpr std::uint32_t kHsiOn = 1u << 0, kHsiRdy = 1u << 1, kHseOn = 1u << 16, kHseRdy = 1u << 17, kHseByp = 1u << 18,
                        kPllOn = 1u << 24, kPllRdy = 1u << 25;
constexpr std::uint32_t kCrReset = 0x00000083u;  // HSI on and ready, trim 16 (HSICAL reads 0 here)
// HSION, HSITRIM, HSEON, HSEBYP, CSSON, PLLON; the ready flags and HSICAL belong to the hardware.
constexpr std::uint32_t kCrWritable = 0x010D00F9u;
constexpr std::uint32_t kSwMask = 0x3u, kSwsShift = 2, kSwsMask = 0x3u << kSwsShift;
constexpr std::uint32_t kSwHsi = 0, kSwHse = 1, kSwPll = 2;
constexpr std::uint32_t kPllSrcShift = 15, kPllSrcHsePrediv = 2;
// CFGR's PLLXTPRE is not a bit of its own: it is CFGR2's PREDIV[0], seen through CFGR.
constexpr std::uint32_t kPllXtPre = 1u << 17, kPrediv0 = 1u << 0;
constexpr std::uint32_t kPllCfgMask = 0x003F8000u;   // PLLSRC, PLLXTPRE, PLLMUL: fixed while the PLL runs
constexpr std::uint32_t kCirEnables = 0x00007F00u;   // the ready-interrupt enables; flags are not modelled
constexpr std::uint32_t kAhbEnrReset = 0x00000014u;  // SRAM and FLITF clocks
constexpr std::uint32_t kCsrReset = 0x0C000000u, kCsrRmvf = 1u << 24, kCsrFlags = 0xFE000000u;

struct GateBit {
  Rcc::Gate gate;
  std::uint32_t reg;
  std::uint32_t bit;
};
constexpr GateBit kGates[] = {
    {Rcc::Gate::kGpioA, Rcc::kAhbEnr, 17},   {Rcc::Gate::kGpioB, Rcc::kAhbEnr, 18},
    {Rcc::Gate::kGpioC, Rcc::kAhbEnr, 19},   {Rcc::Gate::kGpioF, Rcc::kAhbEnr, 22},
    {Rcc::Gate::kUsart2, Rcc::kApb1Enr, 17}, {Rcc::Gate::kCan, Rcc::kApb1Enr, 25},
    {Rcc::Gate::kPwr, Rcc::kApb1Enr, 28},    {Rcc::Gate::kSyscfg, Rcc::kApb2Enr, 0},
};
// Reset register and bit of each gated block.
constexpr GateBit kResets[] = {
    {Rcc::Gate::kGpioA, Rcc::kAhbRstr, 17},   {Rcc::Gate::kGpioB, Rcc::kAhbRstr, 18},
    {Rcc::Gate::kGpioC, Rcc::kAhbRstr, 19},   {Rcc::Gate::kGpioF, Rcc::kAhbRstr, 22},
    {Rcc::Gate::kUsart2, Rcc::kApb1Rstr, 17}, {Rcc::Gate::kCan, Rcc::kApb1Rstr, 25},
    {Rcc::Gate::kPwr, Rcc::kApb1Rstr, 28},    {Rcc::Gate::kSyscfg, Rcc::kApb2Rstr, 0},
};

constexpr std::uint32_t AhbDivider(std::uint32_t hpre) {
  constexpr std::uint32_t kDiv[8] = {2, 4, 8, 16, 64, 128, 256, 512};
  return (hpre & 0x8u) ? kDiv[hpre & 0x7u] : 1u;
}
constexpr std::uint32_t ApbDivider(std::uint32_t ppre) { return (ppre & 0x4u) ? (2u << (ppre & 0x3u)) : 1u; }
}  // namespace

void Rcc::Reset() {
  cr_ = kCrReset;
  cfgr_ = cir_ = apb2rstr_ = apb1rstr_ = apb2enr_ = apb1enr_ = bdcr_ = ahbrstr_ = cfgr2_ = cfgr3_ = 0;
  ahbenr_ = kAhbEnrReset;
  csr_ = kCsrReset;
  cr2_ = 0x00000080u;
  ApplyHz();
}

std::uint32_t Rcc::RegValue(std::uint32_t reg) const {
  switch (reg) {
    case kCr: return cr_;
    case kCfgr: return cfgr_;
    case kCir: return cir_;
    case kApb2Rstr: return apb2rstr_;
    case kApb1Rstr: return apb1rstr_;
    case kAhbEnr: return ahbenr_;
    case kApb2Enr: return apb2enr_;
    case kApb1Enr: return apb1enr_;
    case kBdcr: return bdcr_;
    case kCsr: return csr_;
    case kAhbRstr: return ahbrstr_;
    case kCfgr2: return cfgr2_;
    case kCfgr3: return cfgr3_;
    case kCr2: return cr2_;
    default: return 0;
  }
}

bool Rcc::Enabled(Gate gate) const {
  if (gate == Gate::kAlways) return true;  // the most of all accesses: SysTick, FLASH, RCC
  for (const auto& g : kGates)
    if (g.gate == gate) return (RegValue(g.reg) >> g.bit) & 1u;
  return true;
}

bool Rcc::HeldInReset(Gate gate) const {
  if (gate == Gate::kAlways) return false;
  for (const auto& r : kResets)
    if (r.gate == gate) return (RegValue(r.reg) >> r.bit) & 1u;
  return false;
}

std::uint32_t Rcc::PllHz() const {
  const std::uint32_t src = (cfgr_ >> kPllSrcShift) & 0x3u;
  const std::uint32_t prediv = (cfgr2_ & 0xFu) + 1u;
  std::uint32_t in = 0;
  switch (src) {
    case 0: in = kHsiHz / 2; break;
    case 1: in = kHsiHz / prediv; break;
    case 2: in = hse_input_hz / prediv; break;
    default: in = kHsi48Hz / prediv; break;
  }
  const std::uint32_t mul = ((cfgr_ >> 18) & 0xFu) + 2u;
  return in * (mul > 16u ? 16u : mul);
}

std::uint32_t Rcc::SourceHz(std::uint32_t sws) const {
  switch (sws) {
    case 1: return hse_input_hz;
    case 2: return PllHz();
    case 3: return kHsi48Hz;
    default: return kHsiHz;
  }
}

bool Rcc::SourceReady(std::uint32_t sw) const {
  switch (sw) {
    case kSwHsi: return (cr_ & kHsiRdy) != 0;
    case kSwHse: return (cr_ & kHseRdy) != 0;
    case kSwPll: return (cr_ & kPllRdy) != 0;
    default: return false;  // HSI48 is not modelled
  }
}

std::uint32_t Rcc::SysclkHz() const { return SourceHz((cfgr_ & kSwsMask) >> kSwsShift); }
std::uint32_t Rcc::HclkHz() const { return SysclkHz() / AhbDivider((cfgr_ >> 4) & 0xFu); }
std::uint32_t Rcc::PclkHz() const { return HclkHz() / ApbDivider((cfgr_ >> 8) & 0x7u); }

void Rcc::ApplyHz() { clock_->SetHz(HclkHz()); }

void Rcc::Sync() {
  const std::uint64_t now = clock_->NowPs();
  // The Nucleo has no crystal on the HSE pins: only an external clock in bypass becomes ready.
  if ((cr_ & kHseOn) && !(cr_ & kHseRdy) && hse_input_hz != 0 && (cr_ & kHseByp) && now >= hse_ready_at_ps_)
    cr_ |= kHseRdy;
  if ((cr_ & kPllOn) && !(cr_ & kPllRdy) && now >= pll_ready_at_ps_) {
    const bool source_ready = ((cfgr_ >> kPllSrcShift) & 0x3u) != kPllSrcHsePrediv || (cr_ & kHseRdy);
    if (source_ready) cr_ |= kPllRdy;
  }
  // A switch to a source that is not ready yet happens once it is.
  const std::uint32_t sw = cfgr_ & kSwMask;
  if (sw != (cfgr_ & kSwsMask) >> kSwsShift && clock_->Cycles() >= switch_at_cycle_ && SourceReady(sw)) {
    cfgr_ = (cfgr_ & ~kSwsMask) | (sw << kSwsShift);
    ApplyHz();
  }
}

// Early rather than late: a ready flag that waits for its source changes no sooner than this.
std::uint64_t Rcc::NextEventPs() const {
  std::uint64_t next = UINT64_MAX;
  if ((cr_ & kHseOn) && !(cr_ & kHseRdy)) next = std::min(next, hse_ready_at_ps_);
  if ((cr_ & kPllOn) && !(cr_ & kPllRdy)) next = std::min(next, pll_ready_at_ps_);
  const std::uint32_t sw = cfgr_ & kSwMask;
  // A switch that waits only for its source comes with that source's ready flag.
  if (sw != (cfgr_ & kSwsMask) >> kSwsShift && clock_->Cycles() < switch_at_cycle_)
    next = std::min(next, clock_->PsAtCycle(switch_at_cycle_));
  return next;
}

std::uint32_t Rcc::Peek(std::uint32_t offset, unsigned size) {
  return NarrowRead(RegValue(offset & ~3u), offset, size);
}

std::uint32_t Rcc::Read(std::uint32_t offset, unsigned size) {
  Sync();
  return Peek(offset, size);
}

void Rcc::PulseResets(std::uint32_t reg, std::uint32_t bits) {
  if (!reset_pulse_) return;
  for (const auto& r : kResets) {
    if (r.reg == reg && ((bits >> r.bit) & 1u)) reset_pulse_(r.gate);
  }
}

void Rcc::Write(std::uint32_t offset, std::uint32_t value, unsigned size) {
  Sync();
  const std::uint32_t reg = offset & ~3u;
  auto merged = [&](std::uint32_t old) { return WidenWrite(old, offset, value, size); };
  switch (reg) {
    case kCr: {
      std::uint32_t next = merged(cr_);
      // A clock that runs the system, directly or through the PLL, cannot be stopped.
      const std::uint32_t sws = (cfgr_ & kSwsMask) >> kSwsShift;
      const std::uint32_t pll_src = (cfgr_ >> kPllSrcShift) & 0x3u;
      if (sws == kSwHsi || (sws == kSwPll && pll_src < kPllSrcHsePrediv)) next |= kHsiOn;
      if (sws == kSwHse || (sws == kSwPll && pll_src == kPllSrcHsePrediv)) next |= kHseOn;
      if (sws == kSwPll) next |= kPllOn;
      std::uint32_t keep = cr_ & (kHseRdy | kPllRdy);
      if ((next & kHseOn) && !(cr_ & kHseOn)) hse_ready_at_ps_ = clock_->NowPs() + hse_startup_ps;
      if (!(next & kHseOn)) keep &= ~kHseRdy;
      if ((next & kPllOn) && !(cr_ & kPllOn)) pll_ready_at_ps_ = clock_->NowPs() + pll_lock_ps;
      if (!(next & kPllOn)) keep &= ~kPllRdy;
      std::uint32_t writable = kCrWritable;
      if (cr_ & kHseOn) writable &= ~kHseByp;  // HSEBYP is writable only while HSE is off
      cr_ = (cr_ & ~(writable | kHseRdy | kPllRdy)) | (next & writable) | keep;
      // The HSI starts within a few microseconds; the model makes it ready at once.
      cr_ = (cr_ & kHsiOn) ? (cr_ | kHsiRdy) : (cr_ & ~kHsiRdy);
      break;
    }
    case kCfgr: {
      std::uint32_t next = merged(cfgr_) & ~kSwsMask;
      if (cr_ & kPllOn) next = (next & ~kPllCfgMask) | (cfgr_ & kPllCfgMask);
      if ((next & kSwMask) != (cfgr_ & kSwMask)) switch_at_cycle_ = clock_->Cycles() + switch_cycles;
      cfgr_ = next | (cfgr_ & kSwsMask);
      cfgr2_ = (cfgr2_ & ~kPrediv0) | ((cfgr_ & kPllXtPre) ? kPrediv0 : 0u);
      ApplyHz();
      break;
    }
    case kCir: cir_ = merged(cir_) & kCirEnables; break;
    case kApb2Rstr:
      apb2rstr_ = merged(apb2rstr_);
      PulseResets(kApb2Rstr, apb2rstr_);
      break;
    case kApb1Rstr:
      apb1rstr_ = merged(apb1rstr_);
      PulseResets(kApb1Rstr, apb1rstr_);
      break;
    case kAhbRstr:
      ahbrstr_ = merged(ahbrstr_);
      PulseResets(kAhbRstr, ahbrstr_);
      break;
    case kAhbEnr: ahbenr_ = merged(ahbenr_); break;
    case kApb2Enr: apb2enr_ = merged(apb2enr_); break;
    case kApb1Enr: apb1enr_ = merged(apb1enr_); break;
    case kBdcr: bdcr_ = merged(bdcr_); break;
    case kCsr: {
      const std::uint32_t next = merged(csr_);
      // Writing RMVF clears the reset-cause flags; they cannot be set by software.
      csr_ = (next & ~(kCsrFlags | kCsrRmvf)) | ((next & kCsrRmvf) ? 0u : (csr_ & kCsrFlags));
      break;
    }
    case kCfgr2:
      if (cr_ & kPllOn) break;
      cfgr2_ = merged(cfgr2_) & 0xFu;
      cfgr_ = (cfgr_ & ~kPllXtPre) | ((cfgr2_ & kPrediv0) ? kPllXtPre : 0u);
      break;
    case kCfgr3: cfgr3_ = merged(cfgr3_); break;
    case kCr2: cr2_ = merged(cr2_); break;
    default: break;
  }
}

}  // namespace chip
