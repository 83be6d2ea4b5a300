// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// The platform layer's register addresses and bits against the numbers of RM0091 (as tabulated in
// the project's register table); a typo on either side shows here.
#include <gtest/gtest.h>

#include <cstdint>

#include "regs_can.h"
#include "regs_gpio.h"
#include "regs_iwdg.h"
#include "regs_rcc.h"
#include "regs_scb.h"
#include "regs_syscfg.h"
#include "regs_systick.h"
#include "regs_usart.h"

namespace {

// A block's base or a register's offset as the number the manual gives.
template <typename E>
constexpr std::uint32_t Raw(E value) {
  // The cast has to be explicit: the block and offset types do not convert to an integer by
  // themselves, which the static_asserts below rely on.
  return static_cast<std::uint32_t>(value);
}

// One row of a comparison table: the value from the project's headers next to the number expected
// of it, with a name for the failure message.
struct Fact {
  const char* name;
  std::uint32_t ours;
  // Always typed out as a number in the tables below. Taking it from a header constant would
  // compare that constant with itself.
  std::uint32_t manual;
};

// Satisfied when the call would compile for a T. The body of a requires expression is never
// evaluated, so no register is read.
template <typename T>
concept ReadableAsRegister = requires(T reg) {
  MmioRead32(reg);
};
// Asks only whether the sum compiles, with the block on the left; the type of the result is left
// open.
template <typename Block, typename Offset>
concept AddsUp = requires(Block block, Offset offset) {
  block + offset;
};

// What must not compile: an offset read as if it were an address, or added to another kind's block.
TEST(RegisterMap, AnOffsetIsNeitherAnAddressNorPartOfAnotherKindOfBlock) {
  // The positive case gives the negated ones below their meaning: if MmioRead32 accepted nothing
  // at all, those would hold as well.
  static_assert(ReadableAsRegister<MmioReg>);
  static_assert(!ReadableAsRegister<UsartReg> && !ReadableAsRegister<GpioReg> && !ReadableAsRegister<CanReg>);
  // A block alone is refused too; only the sum of block and offset is an address that can be read.
  static_assert(!ReadableAsRegister<UsartBlock>);
  static_assert(AddsUp<UsartBlock, UsartReg> && AddsUp<GpioBlock, GpioReg>);
  // The last term also keeps a plain integer from standing in for a block.
  static_assert(!AddsUp<UsartBlock, GpioReg> && !AddsUp<GpioBlock, UsartReg> && !AddsUp<std::uint32_t, UsartReg>);
  // 0x40004400 for the block plus 0x1C for the offset gives 0x4000441C.
  EXPECT_EQ((USART2 + USART_ISR).addr, 0x4000441Cu);
}

TEST(RegisterMap, SysTickAndRccMatchTheReferenceManual) {
  // Address rows compare the sum of block and offset, bit rows the mask already shifted into
  // place. PLLMUL holds the factor less 2, so x12 is 0xA in the field and 0xA << 18 = 0x280000 in
  // the register.
  const Fact facts[] = {
      {"SYST_CSR", (SYSTICK + SYSTICK_CTRL).addr, 0xE000E010},
      {"SYST_RVR", (SYSTICK + SYSTICK_LOAD).addr, 0xE000E014},
      {"SYST_CVR", (SYSTICK + SYSTICK_VAL).addr, 0xE000E018},
      {"COUNTFLAG", SYSTICK_CTRL_COUNTFLAG, 1u << 16},
      {"CLKSOURCE", SYSTICK_CTRL_CLKSOURCE, 1u << 2},
      {"RCC_CR", (RCC + RCC_CR).addr, 0x40021000},
      {"RCC_CFGR", (RCC + RCC_CFGR).addr, 0x40021004},
      {"RCC_APB2RSTR", (RCC + RCC_APB2RSTR).addr, 0x4002100C},
      {"RCC_APB1RSTR", (RCC + RCC_APB1RSTR).addr, 0x40021010},
      {"RCC_AHBENR", (RCC + RCC_AHBENR).addr, 0x40021014},
      {"RCC_APB2ENR", (RCC + RCC_APB2ENR).addr, 0x40021018},
      {"RCC_APB1ENR", (RCC + RCC_APB1ENR).addr, 0x4002101C},
      {"RCC_CSR", (RCC + RCC_CSR).addr, 0x40021024},
      {"RCC_AHBRSTR", (RCC + RCC_AHBRSTR).addr, 0x40021028},
      {"RCC_CFGR2", (RCC + RCC_CFGR2).addr, 0x4002102C},
      {"RCC_CFGR3", (RCC + RCC_CFGR3).addr, 0x40021030},
      {"HSEON", RCC_CR_HSEON, 1u << 16},
      {"HSERDY", RCC_CR_HSERDY, 1u << 17},
      {"HSEBYP", RCC_CR_HSEBYP, 1u << 18},
      {"PLLON", RCC_CR_PLLON, 1u << 24},
      {"PLLRDY", RCC_CR_PLLRDY, 1u << 25},
      {"PLLSRC HSE/PREDIV", RCC_CFGR_PLLSRC_HSE_PREDIV, 2u << 15},
      {"PLLMUL x12", RCC_CFGR_PLLMUL12, 0xAu << 18},
      {"PREDIV /2", RCC_CFGR2_PREDIV_DIV2, 1u},
      {"USART2SW", RCC_CFGR3_USART2SW_Msk, 3u << 16},
      {"IOPAEN", RCC_AHBENR_GPIOAEN, 1u << 17},
      {"IOPBEN", RCC_AHBENR_GPIOBEN, 1u << 18},
      {"IOPCEN", RCC_AHBENR_GPIOCEN, 1u << 19},
      {"IOPFEN", RCC_AHBENR_GPIOFEN, 1u << 22},
      {"SYSCFGCOMPEN", RCC_APB2ENR_SYSCFGEN, 1u << 0},
      {"USART2EN", RCC_APB1ENR_USART2EN, 1u << 17},
      {"CANEN", RCC_APB1ENR_CANEN, 1u << 25},
      {"PWREN", RCC_APB1ENR_PWREN, 1u << 28},
      {"USART2RST", RCC_APB1RSTR_USART2RST, 1u << 17},
      {"CANRST", RCC_APB1RSTR_CANRST, 1u << 25},
      {"PWRRST", RCC_APB1RSTR_PWRRST, 1u << 28},
      {"SYSCFGRST", RCC_APB2RSTR_SYSCFGRST, 1u << 0},
      {"RMVF", RCC_CSR_RMVF, 1u << 24},
  };
  // EXPECT rather than ASSERT, so that one run reports every row that differs.
  for (const Fact& f : facts) EXPECT_EQ(f.ours, f.manual) << f.name;
}

TEST(RegisterMap, GpioSyscfgAndScbMatchTheReferenceManual) {
  // Ports and offsets are checked apart here, through Raw, so one set of offset rows serves all
  // four ports. The MODER and OSPEEDR values are those of a single field, not yet shifted to a
  // pin's position.
  const Fact facts[] = {
      {"GPIOA", Raw(GPIOA), 0x48000000},
      {"GPIOB", Raw(GPIOB), 0x48000400},
      {"GPIOC", Raw(GPIOC), 0x48000800},
      {"GPIOF", Raw(GPIOF), 0x48001400},
      {"MODER", Raw(GPIO_MODER), 0x00},
      {"OTYPER", Raw(GPIO_OTYPER), 0x04},
      {"OSPEEDR", Raw(GPIO_OSPEEDR), 0x08},
      {"PUPDR", Raw(GPIO_PUPDR), 0x0C},
      {"IDR", Raw(GPIO_IDR), 0x10},
      {"ODR", Raw(GPIO_ODR), 0x14},
      {"BSRR", Raw(GPIO_BSRR), 0x18},
      {"AFRL", Raw(GPIO_AFRL), 0x20},
      {"AFRH", Raw(GPIO_AFRH), 0x24},
      {"BRR", Raw(GPIO_BRR), 0x28},
      {"MODER output", GPIO_MODER_OUTPUT, 1},
      {"MODER alternate", GPIO_MODER_ALTERNATE, 2},
      {"OSPEEDR high", GPIO_OSPEEDR_HIGH, 3},
      {"SYSCFG_CFGR1", (SYSCFG + SYSCFG_CFGR1).addr, 0x40010000},
      {"MEM_MODE", SYSCFG_CFGR1_MEM_MODE_Msk, 0x3},
      {"MEM_MODE SRAM", SYSCFG_CFGR1_MEM_MODE_SRAM, 0x3},
      {"RCC_CR2", (RCC + RCC_CR2).addr, 0x40021034},
      {"HSITRIM", RCC_CR_HSITRIM_Msk, 0x1Fu << 3},
      {"SCB_ICSR", (SCB + SCB_ICSR).addr, 0xE000ED04},
      {"PENDSTCLR", SCB_ICSR_PENDSTCLR, 1u << 25},
      {"SCB_SHPR3", (SCB + SCB_SHPR3).addr, 0xE000ED20},
  };
  for (const Fact& f : facts) EXPECT_EQ(f.ours, f.manual) << f.name;
}

TEST(RegisterMap, IwdgMatchesTheReferenceManual) {
  // The reload key is a whole register value, not a bit to be combined with others, so it is
  // compared in full.
  const Fact facts[] = {
      {"IWDG_KR", (IWDG + IWDG_KR).addr, 0x40003000},
      {"IWDG reload key", IWDG_KEY_RELOAD, 0xAAAA},
  };
  for (const Fact& f : facts) EXPECT_EQ(f.ours, f.manual) << f.name;
}

}  // namespace
