// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// The board's tear-down before the user program. HAL_DeInit resets every peripheral before it; here
// the tear-down runs on its own, so that its own resets show.
#include <gtest/gtest.h>

#include "Tests/support/chip_fixture.h"
#include "can_hal.h"
#include "hal.h"
#include "main.h"

namespace {

constexpr std::uint32_t kRcc = 0x40021000, kCr = kRcc, kCfgr = kRcc + 0x04, kAhbEnr = kRcc + 0x14,
                        kApb2Enr = kRcc + 0x18, kApb1Enr = kRcc + 0x1C, kCsr = kRcc + 0x24, kCfgr2 = kRcc + 0x2C,
                        kCfgr3 = kRcc + 0x30;

class Msp : public kvr::test::ChipTest {
 protected:
  // Brings the board up the way the firmware does, with clocks, pins, USART2 and CAN all on, so
  // that whatever the tear-down turns off was really on before. Lighting the LED serves the same
  // end for the check that it is dark.
  Msp() {
    (void)HAL_Init();
    SystemClock_Config();
    MX_GPIO_Init();
    MX_USART2_UART_Init();
    CAN_HandleTypeDef can{};
    can.Instance = CAN;
    HAL_CAN_MspInit(&can);
    mcu.Write(0x48000000 + 0x18, 1u << 5, 4);  // LED lit
  }
};

TEST_F(Msp, CanMspInitClocksTheControllerAndPutsPb8AndPb9OnAf4) {
  EXPECT_NE(mcu.Peek(kApb1Enr) & (1u << 25), 0u) << "CAN clock";
  EXPECT_NE(mcu.Peek(kAhbEnr) & (1u << 18), 0u) << "GPIOB clock";
  constexpr std::uint32_t kGpioB = 0x48000400;
  // The mode, speed and pull registers hold two bits a pin, so PB8 is at bits 16 and 17. The
  // alternate function register at 0x24 starts with pin 8 and has four bits a pin, which puts PB9
  // at bits 4 to 7.
  for (unsigned pin : {8u, 9u}) {
    EXPECT_EQ((mcu.Peek(kGpioB + 0x00) >> (2 * pin)) & 3u, 2u) << "PB" << pin << " alternate";
    EXPECT_EQ((mcu.Peek(kGpioB + 0x04) >> pin) & 1u, 0u) << "PB" << pin << " push-pull";
    EXPECT_EQ((mcu.Peek(kGpioB + 0x08) >> (2 * pin)) & 3u, 3u) << "PB" << pin << " high speed";
    EXPECT_EQ((mcu.Peek(kGpioB + 0x0C) >> (2 * pin)) & 3u, 0u) << "PB" << pin << " no pull";
    EXPECT_EQ((mcu.Peek(kGpioB + 0x24) >> (4 * (pin - 8))) & 0xFu, 4u) << "PB" << pin << " AF4";
  }
  // The reset bit has to be cleared again, or the port would be held in reset and the check below
  // would prove nothing about the hook.
  mcu.Write(kRcc + 0x28, 1u << 18, 4);  // GPIOB back to its reset state
  mcu.Write(kRcc + 0x28, 0, 4);
  CAN_HandleTypeDef other{};
  // The hook tells controllers apart by Instance alone, so a handle with another block's address
  // must leave GPIOB's mode register at 0.
  other.Instance = CanBlock{0x40005400u};  // I2C1: no business of this hook
  HAL_CAN_MspInit(&other);
  EXPECT_EQ(mcu.Peek(kGpioB), 0u);
}

TEST_F(Msp, DeInitLeavesOnlyGpiofOfTheBoardsClocksOnAndTheChipOn8MHz) {
  HAL_MspDeInit();
  struct Clock {
    const char* name;
    std::uint32_t reg, bit;
    bool on;
  };
  for (const Clock c :
       {Clock{"GPIOF", kAhbEnr, 22, true}, Clock{"GPIOA", kAhbEnr, 17, false}, Clock{"GPIOB", kAhbEnr, 18, false},
        Clock{"GPIOC", kAhbEnr, 19, false}, Clock{"USART2", kApb1Enr, 17, false}, Clock{"CAN", kApb1Enr, 25, false},
        Clock{"PWR", kApb1Enr, 28, false}, Clock{"SYSCFG", kApb2Enr, 0, false}}) {
    EXPECT_EQ(((mcu.Peek(c.reg) >> c.bit) & 1u) != 0, c.on) << c.name;
  }
  EXPECT_EQ(mcu.clock().Hz(), 8'000'000u);
  EXPECT_EQ(mcu.Peek(kCfgr), 0u) << "HSI runs the system, prescalers and PLL settings cleared";
  EXPECT_EQ(mcu.Peek(kCr) & ((1u << 16) | (1u << 18) | (1u << 24)), 0u) << "HSE, bypass and PLL off";
  EXPECT_EQ(mcu.Peek(kCr) & 0x3u, 0x3u) << "HSI on and ready";
  // The OR is 0 only when both registers are 0.
  EXPECT_EQ(mcu.Peek(kCfgr2) | mcu.Peek(kCfgr3), 0u);
  // The mask covers bits 25 to 31.
  EXPECT_EQ(mcu.Peek(kCsr) & 0xFE000000u, 0u) << "reset-cause flags cleared";
  EXPECT_FALSE(mcu.gpio('A').Level(5)) << "LED dark";
  // Not 0, because pins 13 and 14 come out of reset in alternate function mode for the debug port:
  // the value 2 in bits 26 to 27 and again in bits 28 to 29.
  EXPECT_EQ(mcu.Peek(0x48000000), 0x28000000u) << "GPIOA back to its reset state";
  EXPECT_EQ(mcu.Peek(0x48000800), 0u) << "GPIOC too";
  EXPECT_EQ(mcu.Peek(0x48000400), 0u) << "and GPIOB";
}

}  // namespace
