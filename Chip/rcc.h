// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// RCC: the clock tree (HSI, HSE in bypass, PLL, system clock switch, AHB and APB prescalers), the
// peripheral clock gates and the peripheral reset registers.
#pragma once

#include <cstdint>
#include <functional>

#include "Chip/clock.h"
#include "Chip/peripheral.h"
#include "Chip/wired.h"

namespace chip {

class Rcc : public Peripheral {
 public:
  enum class Gate { kAlways, kGpioA, kGpioB, kGpioC, kGpioF, kUsart2, kCan, kSyscfg, kPwr };
  static constexpr std::uint32_t kCr = 0x00, kCfgr = 0x04, kCir = 0x08, kApb2Rstr = 0x0C, kApb1Rstr = 0x10,
                                 kAhbEnr = 0x14, kApb2Enr = 0x18, kApb1Enr = 0x1C, kBdcr = 0x20, kCsr = 0x24,
                                 kAhbRstr = 0x28, kCfgr2 = 0x2C, kCfgr3 = 0x30, kCr2 = 0x34;
  static constexpr std::uint32_t kHsiHz = 8'000'000, kHsi48Hz = 48'000'000;
  static constexpr std::uint32_t kCrHsiRdy = 1u << 1;

  // reset_pulse is called for every block whose reset bit is set (the block then holds its reset values).
  explicit Rcc(Clock& clock, std::function<void(Gate)> reset_pulse = {})
      : clock_(&clock), reset_pulse_(std::move(reset_pulse)) {}

  std::uint32_t Read(std::uint32_t offset, unsigned size) override;
  void Write(std::uint32_t offset, std::uint32_t value, unsigned size) override;
  std::uint32_t Peek(std::uint32_t offset, unsigned size) override;
  void Reset() override;
  void Sync() override;
  std::uint64_t NextEventPs() const override;

  // Whether the block's clock is on.
  bool Enabled(Gate gate) const;
  // Whether the block's reset bit is set: it then holds its reset values and ignores writes.
  bool HeldInReset(Gate gate) const;
  // Whether the 8 MHz HSI runs: the flash interface programs and erases only with it.
  bool HsiReady() const { return (cr_ & kCrHsiRdy) != 0; }
  std::uint32_t SysclkHz() const;
  std::uint32_t HclkHz() const;
  std::uint32_t PclkHz() const;
  std::uint32_t PllHz() const;

  // The clock that the board feeds into the HSE input; none (0): HSE never gets ready.
  std::uint32_t hse_input_hz = 0;
  // Settling times, in picoseconds.
  std::uint64_t hse_startup_ps = 5'000'000;  // 5 us for an external clock in bypass
  std::uint64_t pll_lock_ps = 100'000'000;   // 100 us (data sheet: at most 200 us)
  std::uint64_t switch_cycles = 16;          // system clock switch

 private:
  std::uint32_t SourceHz(std::uint32_t sws) const;
  bool SourceReady(std::uint32_t sw) const;
  std::uint32_t RegValue(std::uint32_t reg) const;
  void ApplyHz();
  void PulseResets(std::uint32_t reg, std::uint32_t bits);

  Wired<Clock*> clock_;
  Wired<std::function<void(Gate)>> reset_pulse_;
  std::uint32_t cr_ = 0, cfgr_ = 0, cir_ = 0, apb2rstr_ = 0, apb1rstr_ = 0, ahbenr_ = 0, apb2enr_ = 0, apb1enr_ = 0,
                bdcr_ = 0, csr_ = 0, ahbrstr_ = 0, cfgr2_ = 0, cfgr3_ = 0, cr2_ = 0;
  std::uint64_t hse_ready_at_ps_ = 0, pll_ready_at_ps_ = 0, switch_at_cycle_ = 0;
};

}  // namespace chip
