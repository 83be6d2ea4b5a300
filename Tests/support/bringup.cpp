// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// The board's clock bring-up done through the RCC model's registers, for tests that run the core
// without the board's own start-up.
#include "Chip/chip.h"
#include "Tests/support/chip_fixture.h"

namespace kvr::test {

namespace {
constexpr std::uint32_t kRcc = 0x40021000, kCr = kRcc + 0x00, kCfgr = kRcc + 0x04, kAhbEnr = kRcc + 0x14,
                        kApb2Enr = kRcc + 0x18, kApb1Enr = kRcc + 0x1C, kCfgr2 = kRcc + 0x2C;
constexpr std::uint32_t kFlashAcr = 0x40022000;

void WaitFor(chip::Chip& mcu, std::uint32_t addr, std::uint32_t mask, std::uint32_t value) {
  while ((mcu.Read(addr, 4) & mask) != value) {
  }
}
}  // namespace

void BringUpClocks(chip::Chip& mcu) {
  mcu.Write(kFlashAcr, mcu.Read(kFlashAcr, 4) | 1u, 4);  // one wait state before the clock goes up
  mcu.Write(kCr, mcu.Read(kCr, 4) | (1u << 18), 4);      // HSEBYP
  mcu.Write(kCr, mcu.Read(kCr, 4) | (1u << 16), 4);      // HSEON
  WaitFor(mcu, kCr, 1u << 17, 1u << 17);
  mcu.Write(kCfgr, (2u << 15) | (0xAu << 18), 4);    // PLL from HSE / PREDIV, x12
  mcu.Write(kCfgr2, 1u, 4);                          // PREDIV /2
  mcu.Write(kCr, mcu.Read(kCr, 4) | (1u << 24), 4);  // PLLON
  WaitFor(mcu, kCr, 1u << 25, 1u << 25);
  mcu.Write(kCfgr, mcu.Read(kCfgr, 4) | 2u, 4);  // SW = PLL
  WaitFor(mcu, kCfgr, 0xCu, 0x8u);
  // GPIOA, B, C, F; USART2, CAN, PWR; SYSCFG.
  mcu.Write(kAhbEnr, mcu.Read(kAhbEnr, 4) | (1u << 17) | (1u << 18) | (1u << 19) | (1u << 22), 4);
  mcu.Write(kApb1Enr, (1u << 17) | (1u << 25) | (1u << 28), 4);
  mcu.Write(kApb2Enr, 1u, 4);
}

}  // namespace kvr::test
