// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
#include "Chip/nvic.h"

#include "Chip/systick.h"

namespace chip {

namespace {
// Serves bus accesses to the core's private peripheral block. Offsets in the SysTick window are
// rebased to 0 and handed to that block; the others are rounded down to their word and decoded
// against the public state fields, which the core and RaiseIrq share. Writes only record pending,
// enable and reset-request state; nothing here takes an exception or performs the reset.
constexpr std::uint32_t kSysTickFirst = 0x010, kSysTickLast = 0x01F;
constexpr std::uint32_t kIser = 0x100, kIcer = 0x180, kIspr = 0x200, kIcpr = 0x280, kIpr = 0x400;
constexpr std::uint32_t kCpuIdOff = 0xD00, kIcsr = 0xD04, kAircr = 0xD0C, kShpr2 = 0xD1C, kShpr3 = 0xD20;
constexpr std::uint32_t kIcsrPendStSet = 1u << 26, kIcsrPendStClr = 1u << 25, kIcsrPendSvSet = 1u << 28,
                        kIcsrPendSvClr = 1u << 27;
constexpr std::uint32_t kAircrKey = 0x05FAu << 16, kAircrSysResetReq = 1u << 2;
}  // namespace

std::uint32_t Ppb::Peek(std::uint32_t offset, unsigned size) {
  if (offset >= kSysTickFirst && offset <= kSysTickLast) return systick_->Peek(offset - kSysTickFirst, size);
  std::uint32_t v = 0;
  const std::uint32_t reg = offset & ~3u;
  // The set and clear registers of a pair are two views of one mask, so both read back the same.
  if (reg == kIser || reg == kIcer) v = irq_enabled;
  else if (reg == kIspr || reg == kIcpr) v = irq_pending;
  else if (reg >= kIpr && reg < kIpr + 32) v = ipr[(reg - kIpr) / 4];
  else if (reg == kCpuIdOff) v = kCpuId;
  else if (reg == kIcsr) v = (systick_pending ? kIcsrPendStSet : 0u) | (pendsv_pending ? kIcsrPendSvSet : 0u);
  else if (reg == kAircr) v = 0xFA050000u;
  else if (reg == kShpr2) v = shpr2;
  else if (reg == kShpr3) v = shpr3;
  return NarrowRead(v, offset, size);
}

std::uint32_t Ppb::Read(std::uint32_t offset, unsigned size) {
  if (offset >= kSysTickFirst && offset <= kSysTickLast) return systick_->Read(offset - kSysTickFirst, size);
  return Peek(offset, size);
}

void Ppb::Write(std::uint32_t offset, std::uint32_t value, unsigned size) {
  if (offset >= kSysTickFirst && offset <= kSysTickLast) {
    systick_->Write(offset - kSysTickFirst, value, size);
    return;
  }
  const std::uint32_t reg = offset & ~3u;
  // Bytes outside a narrow access become 0, which the set and clear registers take as no change:
  // byte 0x02 written at 0x101 gives 0x200 and enables only IRQ 9. Registers holding plain values
  // merge with their old contents instead.
  const std::uint32_t v = WidenWrite(0, offset, value, size);
  if (reg == kIser) irq_enabled |= v;
  else if (reg == kIcer) irq_enabled &= ~v;
  else if (reg == kIspr) irq_pending |= v;
  else if (reg == kIcpr) irq_pending &= ~v;
  else if (reg >= kIpr && reg < kIpr + 32)
    ipr[(reg - kIpr) / 4] = WidenWrite(ipr[(reg - kIpr) / 4], offset, value, size);
  else if (reg == kIcsr) {
    // When a write carries both the set and the clear bit, the clear wins because it is tested
    // last.
    if (v & kIcsrPendStSet) systick_pending = true;
    if (v & kIcsrPendStClr) systick_pending = false;
    if (v & kIcsrPendSvSet) pendsv_pending = true;
    if (v & kIcsrPendSvClr) pendsv_pending = false;
  } else if (reg == kAircr) {
    // The key fills the upper halfword, so only a word write can carry it together with the
    // request bit.
    if ((v & 0xFFFF0000u) == kAircrKey && (v & kAircrSysResetReq)) reset_requested = true;
  } else if (reg == kShpr2) shpr2 = WidenWrite(shpr2, offset, value, size);
  else if (reg == kShpr3) shpr3 = WidenWrite(shpr3, offset, value, size);
}

void Ppb::Sync() { systick_->Sync(); }
// The rest of the block changes only under the core's hand.
std::uint64_t Ppb::NextEventPs() const { return systick_->NextEventPs(); }

// SysTick is not reset from here, although its registers are reached through this block.
void Ppb::Reset() {
  irq_enabled = irq_pending = 0;
  systick_pending = pendsv_pending = reset_requested = false;
  ipr.fill(0);
  shpr2 = shpr3 = 0;
}

}  // namespace chip
