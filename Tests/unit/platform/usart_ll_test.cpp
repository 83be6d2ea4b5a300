// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// Our LL-style USART operations against the USART and RCC models.
#include <gtest/gtest.h>

#include "Tests/support/chip_fixture.h"
#include "regs_rcc.h"
#include "usart_ll.h"

namespace {

// Runs each test on the chip model that BoardTest provides as mcu; the register map and UsartBrr
// tests need no model and use plain TEST.
class UsartLl : public kvr::test::BoardTest {
 protected:
  // The members are filled by position, so this order must stay that of LL_USART_InitTypeDef. Only
  // baud rate and oversampling vary between the tests.
  static LL_USART_InitTypeDef Config(std::uint32_t baud, std::uint32_t oversampling = LL_USART_OVERSAMPLING_16) {
    return {baud,
            LL_USART_DATAWIDTH_8B,
            LL_USART_STOPBITS_1,
            LL_USART_PARITY_NONE,
            LL_USART_DIRECTION_TX_RX,
            LL_USART_HWCONTROL_NONE,
            oversampling};
  }
  // Looks into the model directly, so a check does not depend on the driver's own register access.
  std::uint32_t Reg(UsartReg offset) { return mcu.Peek((USART2 + offset).addr); }
};

TEST(UsartRegisterMap, MatchesTheReferenceManual) {
  struct Fact {
    const char* name;
    std::uint32_t ours, manual;
  };
  // CR1 has offset 0, so the first row checks the block's base address. M0 and M1 are bits of one
  // word length setting but lie apart, at 12 and 28, and need a row each.
  const Fact facts[] = {
      {"USART2", (USART2 + USART_CR1).addr, 0x40004400},
      {"CR1", static_cast<std::uint32_t>(USART_CR1), 0x00},
      {"CR2", static_cast<std::uint32_t>(USART_CR2), 0x04},
      {"CR3", static_cast<std::uint32_t>(USART_CR3), 0x08},
      {"BRR", static_cast<std::uint32_t>(USART_BRR), 0x0C},
      {"ISR", static_cast<std::uint32_t>(USART_ISR), 0x1C},
      {"RDR", static_cast<std::uint32_t>(USART_RDR), 0x24},
      {"TDR", static_cast<std::uint32_t>(USART_TDR), 0x28},
      {"UE", USART_CR1_UE, 1u << 0},
      {"RE", USART_CR1_RE, 1u << 2},
      {"TE", USART_CR1_TE, 1u << 3},
      {"PS", USART_CR1_PS, 1u << 9},
      {"PCE", USART_CR1_PCE, 1u << 10},
      {"M0", USART_CR1_M0, 1u << 12},
      {"OVER8", USART_CR1_OVER8, 1u << 15},
      {"M1", USART_CR1_M1, 1u << 28},
      {"CLKEN", USART_CR2_CLKEN, 1u << 11},
      {"STOP", USART_CR2_STOP_Msk, 3u << 12},
      {"LINEN", USART_CR2_LINEN, 1u << 14},
      {"IREN", USART_CR3_IREN, 1u << 1},
      {"HDSEL", USART_CR3_HDSEL, 1u << 3},
      {"SCEN", USART_CR3_SCEN, 1u << 5},
      {"RTSE", USART_CR3_RTSE, 1u << 8},
      {"CTSE", USART_CR3_CTSE, 1u << 9},
      {"CTSIE", USART_CR3_CTSIE, 1u << 10},
      {"OVRDIS", USART_CR3_OVRDIS, 1u << 12},
      {"RXNE", USART_ISR_RXNE, 1u << 5},
      {"TXE", USART_ISR_TXE, 1u << 7},
  };
  for (const Fact& f : facts) EXPECT_EQ(f.ours, f.manual) << f.name;
}

TEST_F(UsartLl, InitRefusesAndWritesNothingWhileEnabled) {
  LL_USART_Enable(USART2);
  // Taken after enabling, so that the comparison below shows what the refused call alone did.
  const std::uint32_t cr1 = Reg(USART_CR1), brr = Reg(USART_BRR);
  const LL_USART_InitTypeDef init = Config(57600);
  EXPECT_EQ(LL_USART_Init(USART2, &init), ERROR);
  EXPECT_EQ(Reg(USART_CR1), cr1);
  EXPECT_EQ(Reg(USART_BRR), brr);
  LL_USART_Disable(USART2);
  EXPECT_EQ(LL_USART_Init(USART2, &init), SUCCESS);
  // Compared as a whole: besides TE and RE nothing may be set, UE included. Init leaves the USART
  // disabled, and the caller enables it afterwards.
  EXPECT_EQ(Reg(USART_CR1), USART_CR1_TE | USART_CR1_RE);
  // 48 MHz / 57600 = 833.3, rounded to 833.
  EXPECT_EQ(Reg(USART_BRR), 833u);
}

TEST_F(UsartLl, InitRoundsTheDividerToNearestFromTheKernelClock) {
  struct Case {
    const char* name;
    std::uint32_t cfgr3, baud, oversampling, brr;
  };
  // At 8x the divider is taken from twice the clock, and BRR holds its low four bits shifted right
  // by one: 96 MHz / 57600 = 1666.7 gives 1667 = 0x683, stored as 0x680 | (3 >> 1) = 0x681. The
  // HSI row selects the 8 MHz oscillator through USART2SW.
  const Case cases[] = {
      {"48 MHz PCLK, 57600: 833.3", 0, 57600, LL_USART_OVERSAMPLING_16, 833},
      {"48 MHz PCLK, 115200: 416.7", 0, 115200, LL_USART_OVERSAMPLING_16, 417},
      {"48 MHz PCLK, 57600 at 8x: 1666.7", 0, 57600, LL_USART_OVERSAMPLING_8, 0x681},
      {"HSI kernel clock, 57600: 138.9", 3u << 16, 57600, LL_USART_OVERSAMPLING_16, 139},
  };
  for (const Case& c : cases) {
    // Must come before Init, which works out the divider from the clock selected at that moment.
    // Writing it for every row also undoes the previous row's choice.
    MmioWrite32(RCC + RCC_CFGR3, c.cfgr3);
    const LL_USART_InitTypeDef init = Config(c.baud, c.oversampling);
    EXPECT_EQ(LL_USART_Init(USART2, &init), SUCCESS) << c.name;
    EXPECT_EQ(Reg(USART_BRR), c.brr) << c.name;
    // The oversampling constants are themselves register values, OVER8 set or clear, so the masked
    // CR1 can be compared with them directly.
    EXPECT_EQ(Reg(USART_CR1) & USART_CR1_OVER8, c.oversampling) << c.name;
  }
}

// The divider is worked out in 32 bits: exact rounding up to the largest clock the RCC query can
// report and the largest baud rates, where a sum or product of the wrong order would overflow.
TEST(UsartBrr, RoundsToNearestInThirtyTwoBitsUpToTheLargestClock) {
  struct Case {
    std::uint32_t clock_hz, baud, oversampling, brr;
  };
  // The last row puts the largest clock at about 768 MHz (80000 * 9600). Its result exceeds 65535
  // and still comes back uncut, so a caller can tell that it does not fit BRR. A quotient below
  // one half rounds to 0, which is returned as it is.
  const Case cases[] = {
      {48'000'000u, 921'600u, LL_USART_OVERSAMPLING_16, 52u},                     // 52.08
      {48'000'000u, 460'800u, LL_USART_OVERSAMPLING_16, 104u},                    // 104.17
      {48'000'000u, 921'600u, LL_USART_OVERSAMPLING_8, 0x64u},                    // 104.17 at 8x: 0x68 as 0x60 | 4
      {USART_KERNEL_CLOCK_MAX_HZ, 1'000'000'000u, LL_USART_OVERSAMPLING_16, 1u},  // 0.77
      {USART_KERNEL_CLOCK_MAX_HZ, 1'000'000'000u, LL_USART_OVERSAMPLING_8, 1u},   // 1.54: 2, BRR 1
      {USART_KERNEL_CLOCK_MAX_HZ, 0x8000'0000u, LL_USART_OVERSAMPLING_16, 0u},    // 0.36
      {USART_KERNEL_CLOCK_MAX_HZ, 0xFFFF'FFFFu, LL_USART_OVERSAMPLING_8, 0u},     // 0.36
      {USART_KERNEL_CLOCK_MAX_HZ, 9'600u, LL_USART_OVERSAMPLING_16, 80'000u},     // beyond BRR's 16 bits
  };
  for (const Case& c : cases) {
    // The rows carry no name, so the message prints the inputs instead.
    EXPECT_EQ(UsartBrr(c.clock_hz, c.baud, c.oversampling), c.brr)
        << c.clock_hz << " Hz, " << c.baud << " baud, oversampling " << c.oversampling;
  }
}

}  // namespace
