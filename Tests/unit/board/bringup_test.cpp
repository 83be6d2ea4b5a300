// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// The board's bring-up from reset: HAL_Init, the 48 MHz clock tree, the LED and button pins, and the
// first USART2 set-up.
#include <gtest/gtest.h>

#include <vector>

#include "Tests/support/chip_fixture.h"
#include "flash_hal.h"
#include "hal.h"
#include "main.h"
#include "rcc_ll.h"

// Declared here so that the test can call the tick handler directly, in place of an exception; C
// linkage matches the handler's symbol.
extern "C" void SysTick_Handler(void);

namespace {

constexpr std::uint32_t kRcc = 0x40021000, kCfgr = kRcc + 0x04, kAhbEnr = kRcc + 0x14, kApb2Enr = kRcc + 0x18,
                        kApb1Enr = kRcc + 0x1C, kCfgr3 = kRcc + 0x30;
constexpr std::uint32_t kFlashAcr = 0x40022000, kShpr3 = 0xE000ED20;
constexpr std::uint32_t kSysTickCtrl = 0xE000E010, kSysTickLoad = 0xE000E014;
constexpr std::uint32_t kGpioA = 0x48000000, kGpioC = 0x48000800;
constexpr std::uint32_t kUsart2 = 0x40004400;

// Built on ChipTest, not BoardTest, whose constructor already brings the clocks up and would hide
// what these tests check.
class BringUp : public kvr::test::ChipTest {};

TEST_F(BringUp, HalInitStartsA1msTickAt8MHzWithPrefetchAndTheSyscfgAndPwrClocks) {
  EXPECT_EQ(SystemCoreClock, 8'000'000u);
  EXPECT_EQ(HAL_Init(), HAL_OK);
  // The counter runs from the reload value down to 0, so a period is one cycle longer: 8,000,000 /
  // 1000 - 1 = 7999.
  EXPECT_EQ(mcu.Peek(kSysTickLoad), 7999u);
  EXPECT_EQ(mcu.Peek(kSysTickCtrl) & 0x7u, 0x7u) << "enabled, core clock, exception on";
  // SysTick's priority is the top byte of this register.
  EXPECT_EQ(mcu.Peek(kShpr3) >> 24, 0u) << "SysTick at priority 0";
  EXPECT_NE(mcu.Peek(kFlashAcr) & (1u << 4), 0u) << "prefetch buffer on";
  EXPECT_EQ(mcu.Peek(kApb2Enr) & 1u, 1u) << "SYSCFG";
  EXPECT_NE(mcu.Peek(kApb1Enr) & (1u << 28), 0u) << "PWR";
  // Compared with a starting value, so that ticks counted before this point do not matter.
  const std::uint32_t ticks = uwTick;
  SysTick_Handler();
  SysTick_Handler();
  EXPECT_EQ(uwTick, ticks + 2u);
}

TEST_F(BringUp, SystemClockConfigRuns48MHzFromTheHseBypassThroughThePll) {
  (void)HAL_Init();
  SystemClock_Config();
  LL_RCC_ClocksTypeDef clocks{};
  // The driver works the frequencies out from the register settings; the checks on mcu below ask
  // the model itself, so a wrong calculation cannot confirm itself.
  LL_RCC_GetSystemClocksFreq(&clocks);
  EXPECT_EQ(clocks.SYSCLK_Frequency, 48'000'000u);
  EXPECT_EQ(clocks.HCLK_Frequency, 48'000'000u);
  EXPECT_EQ(clocks.PCLK1_Frequency, 48'000'000u);
  EXPECT_EQ(mcu.clock().Hz(), 48'000'000u) << "the chip itself runs at 48 MHz";
  EXPECT_EQ(mcu.rcc().PclkHz(), 48'000'000u);
  // Bits 3:2 report the clock in use, not the one requested in bits 1:0; binary 10 there gives
  // 0x8.
  EXPECT_EQ(mcu.Peek(kCfgr) & 0xCu, 0x8u) << "switch status: PLL";
  EXPECT_EQ(mcu.Peek(kFlashAcr) & 0x7u, 1u) << "one wait state";
  EXPECT_EQ(SystemCoreClock, 48'000'000u);
  EXPECT_EQ(mcu.Peek(kSysTickLoad), 47999u) << "the HAL tick now counts 1 ms at 48 MHz";
  EXPECT_EQ(mcu.Peek(kSysTickCtrl) & 0x7u, 0x7u);
  EXPECT_EQ(mcu.Peek(kCfgr3) & (3u << 16), 0u) << "USART2 on PCLK";
}

// The clock tree the bring-up leaves must still let the core read the flash and the flash interface
// program and erase it: a wait state before the switch to 48 MHz, and the HSI kept running.
TEST_F(BringUp, AfterTheClockSetUpTheFlashIsReadProgrammedAndErasedAt48MHz) {
  (void)HAL_Init();
  SystemClock_Config();
  // Stops the test here if the clock is wrong, as the flash results below would then say nothing
  // about 48 MHz.
  ASSERT_EQ(mcu.clock().Hz(), 48'000'000u);
  constexpr std::uint32_t kCell = 0x08004000;
  ASSERT_EQ(HAL_FLASH_Unlock(), HAL_OK);
  EXPECT_EQ(HAL_FLASH_Program(FLASH_TYPEPROGRAM_WORD, kCell, 0x12345678u), HAL_OK);
  EXPECT_EQ(MmioRead32(kCell), 0x12345678u);
  FLASH_EraseInitTypeDef erase{FLASH_TYPEERASE_PAGES, kCell, 1};
  std::uint32_t page_error = 0;
  EXPECT_EQ(HAL_FLASHEx_Erase(&erase, &page_error), HAL_OK);
  EXPECT_EQ(MmioRead32(kCell), 0xFFFFFFFFu);
  (void)HAL_FLASH_Lock();
  // Covers the whole sequence: a bus fault in the clock set-up or in any flash access above would
  // count.
  EXPECT_EQ(mcu.faults().count(), 0u);
}

TEST_F(BringUp, GpioInitKeepsTheLedDarkAndMakesTheButtonAnInputWithoutPull) {
  // The port's clock has to be on before its registers take the write below.
  mcu.Write(kAhbEnr, mcu.Peek(kAhbEnr) | (1u << 17), 4);
  mcu.Write(kGpioA + 0x18, 1u << 5, 4);  // PA5's output latch left high, as by an earlier program
  std::vector<bool> led_edges;
  // Hooked up after the latch was set, so that the list holds only edges caused by MX_GPIO_Init.
  // Making PA5 an output before clearing its latch would show up here as a high edge, even if the
  // final level were low.
  mcu.gpio('A').on_pin_change = [&](unsigned pin, bool high) {
    if (pin == 5) led_edges.push_back(high);
  };
  MX_GPIO_Init();
  EXPECT_TRUE(led_edges.empty()) << "PA5 never went high";
  EXPECT_FALSE(mcu.gpio('A').Level(5));
  // The mode, speed and pull registers use two bits per pin, so PA5 sits at bit 10 and PC13 at bit
  // 26; the output type register uses one, hence the shift by 5.
  EXPECT_EQ((mcu.Peek(kGpioA + 0x00) >> 10) & 3u, 1u) << "PA5 output";
  EXPECT_EQ((mcu.Peek(kGpioA + 0x04) >> 5) & 1u, 0u) << "push-pull";
  EXPECT_EQ((mcu.Peek(kGpioA + 0x08) >> 10) & 3u, 0u) << "low speed";
  EXPECT_EQ((mcu.Peek(kGpioA + 0x0C) >> 10) & 3u, 0u) << "no pull";
  EXPECT_EQ((mcu.Peek(kGpioC + 0x00) >> 26) & 3u, 0u) << "PC13 input";
  EXPECT_EQ((mcu.Peek(kGpioC + 0x0C) >> 26) & 3u, 0u) << "no pull";
  // Clock enables of ports A, B, C and F; other bits of the register are left out of the
  // comparison.
  const std::uint32_t ports = (1u << 17) | (1u << 18) | (1u << 19) | (1u << 22);
  EXPECT_EQ(mcu.Peek(kAhbEnr) & ports, ports);
}

TEST_F(BringUp, Usart2InitLeavesAPlainUartRunningAt115200OnItsAlternateFunctionPins) {
  (void)HAL_Init();
  SystemClock_Config();
  MX_GPIO_Init();
  // Modes the board must switch off, set while the USART is still disabled.
  mcu.Write(kRcc + 0x1C, mcu.Peek(kApb1Enr) | (1u << 17), 4);
  // These bits are 0 after reset, so without setting them first the checks at the end would pass
  // even if the initialisation never touched them.
  mcu.Write(kUsart2 + 0x04, (1u << 14) | (1u << 11), 4);
  mcu.Write(kUsart2 + 0x08, (1u << 1) | (1u << 3) | (1u << 5) | (1u << 10), 4);
  MX_USART2_UART_Init();
  EXPECT_NE(mcu.Peek(kApb1Enr) & (1u << 17), 0u);
  for (unsigned pin : {2u, 3u}) {
    EXPECT_EQ((mcu.Peek(kGpioA + 0x00) >> (2 * pin)) & 3u, 2u) << "PA" << pin << " alternate";
    // The alternate function register has four bits per pin: PA2 at bit 8, PA3 at bit 12.
    EXPECT_EQ((mcu.Peek(kGpioA + 0x20) >> (4 * pin)) & 0xFu, 1u) << "PA" << pin << " AF1";
    EXPECT_EQ((mcu.Peek(kGpioA + 0x08) >> (2 * pin)) & 3u, 3u) << "PA" << pin << " high speed";
    EXPECT_EQ((mcu.Peek(kGpioA + 0x0C) >> (2 * pin)) & 3u, 0u) << "PA" << pin << " no pull";
  }
  // The mask keeps bits 0, 2 and 3 only, so other control bits may have either value.
  EXPECT_EQ(mcu.Peek(kUsart2 + 0x00) & 0x0D, 0x0Du) << "UE, RE, TE";
  // 48,000,000 / 115,200 is 416.67; rounding up to 417 gives about 115,108 baud, where cutting to
  // 416 would land further off.
  EXPECT_EQ(mcu.Peek(kUsart2 + 0x0C), 417u) << "48 MHz / 115200, rounded";
  EXPECT_EQ(mcu.Peek(kUsart2 + 0x04) & ((1u << 14) | (1u << 11)), 0u) << "no LIN, no clock output";
  EXPECT_EQ(mcu.Peek(kUsart2 + 0x08) & ((1u << 1) | (1u << 3) | (1u << 5) | (1u << 10)), 0u)
      << "no IrDA, half duplex, smartcard, CTS interrupt";
}

}  // namespace
