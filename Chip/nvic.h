// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// The Cortex-M0 private peripheral block beside SysTick: NVIC and the SCB registers the core uses.
#pragma once

#include <array>
#include <cstdint>

#include "Chip/peripheral.h"
#include "Chip/wired.h"

namespace chip {

class SysTick;

// Mapped at 0xE000E000; offsets 0x010 to 0x01F are forwarded to SysTick.
class Ppb : public Peripheral {
 public:
  static constexpr std::uint32_t kCpuId = 0x410CC200u;  // Cortex-M0 r0p0

  explicit Ppb(SysTick& systick) : systick_(&systick) {}

  std::uint32_t Read(std::uint32_t offset, unsigned size) override;
  void Write(std::uint32_t offset, std::uint32_t value, unsigned size) override;
  std::uint32_t Peek(std::uint32_t offset, unsigned size) override;
  void Reset() override;
  void Sync() override;
  std::uint64_t NextEventPs() const override;

  // Exception state seen by the core (the virtual board's exception entry reads it).
  std::uint32_t irq_enabled = 0;
  std::uint32_t irq_pending = 0;
  bool systick_pending = false;
  bool pendsv_pending = false;
  bool reset_requested = false;
  std::array<std::uint32_t, 8> ipr{};
  std::uint32_t shpr2 = 0, shpr3 = 0;

  void RaiseIrq(unsigned irq) { irq_pending |= 1u << irq; }

 private:
  Wired<SysTick*> systick_;
};

}  // namespace chip
