// The platform layer's register addresses and bits against the numbers of RM0091 (as tabulated in
// the project's register table); a typo on either side shows here.
#include <gtest/gtest.h>

#include "regs_gpio.h"
#include "regs_rcc.h"
#include "regs_scb.h"
#include "regs_syscfg.h"
#include "regs_systick.h"

namespace {

// Compares constants from the register headers, row by row, with numbers written out a second time
// by hand. A test fills a table of rows and one loop checks them, so a further register or bit
// takes one more row and no new code. The hand-written column has to stay literal: built from the
// headers' own constants, it would agree with any mistake in them.
struct Fact {
  const char* name;
  std::uint32_t ours;
  std::uint32_t manual;
};

TEST(RegisterMap, SysTickAndRccMatchTheReferenceManual) {
  // Rows mix absolute addresses, single-bit masks and multi-bit fields already shifted into place.
  // PLLMUL x12, for example, is the field value 10 at bit 18, so both columns must come to
  // 0x00280000; an unshifted 10 would fail.
  const Fact facts[] = {
      {"SYST_CSR", SYSTICK_CTRL, 0xE000E010},
      {"SYST_RVR", SYSTICK_LOAD, 0xE000E014},
      {"SYST_CVR", SYSTICK_VAL, 0xE000E018},
      {"COUNTFLAG", SYSTICK_CTRL_COUNTFLAG, 1u << 16},
      {"CLKSOURCE", SYSTICK_CTRL_CLKSOURCE, 1u << 2},
      {"RCC_CR", RCC_CR, 0x40021000},
      {"RCC_CFGR", RCC_CFGR, 0x40021004},
      {"RCC_APB2RSTR", RCC_APB2RSTR, 0x4002100C},
      {"RCC_APB1RSTR", RCC_APB1RSTR, 0x40021010},
      {"RCC_AHBENR", RCC_AHBENR, 0x40021014},
      {"RCC_APB2ENR", RCC_APB2ENR, 0x40021018},
      {"RCC_APB1ENR", RCC_APB1ENR, 0x4002101C},
      {"RCC_CSR", RCC_CSR, 0x40021024},
      {"RCC_AHBRSTR", RCC_AHBRSTR, 0x40021028},
      {"RCC_CFGR2", RCC_CFGR2, 0x4002102C},
      {"RCC_CFGR3", RCC_CFGR3, 0x40021030},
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
  // EXPECT rather than ASSERT, so that one wrong row does not hide the rows after it.
  for (const Fact& f : facts) EXPECT_EQ(f.ours, f.manual) << f.name;
}

TEST(RegisterMap, GpioSyscfgAndScbMatchTheReferenceManual) {
  // The ports are absolute bases, while MODER to BRR are offsets to add to one: BSRR of port B is
  // 0x48000400 + 0x18 = 0x48000418. The MODER and OSPEEDR values are those of one pin's two-bit
  // field, unshifted, so code that uses them has to move them up by twice the pin number.
  const Fact facts[] = {
      {"GPIOA", GPIOA, 0x48000000},
      {"GPIOB", GPIOB, 0x48000400},
      {"GPIOC", GPIOC, 0x48000800},
      {"GPIOF", GPIOF, 0x48001400},
      {"MODER", GPIO_MODER, 0x00},
      {"OTYPER", GPIO_OTYPER, 0x04},
      {"OSPEEDR", GPIO_OSPEEDR, 0x08},
      {"PUPDR", GPIO_PUPDR, 0x0C},
      {"IDR", GPIO_IDR, 0x10},
      {"ODR", GPIO_ODR, 0x14},
      {"BSRR", GPIO_BSRR, 0x18},
      {"AFRL", GPIO_AFRL, 0x20},
      {"AFRH", GPIO_AFRH, 0x24},
      {"BRR", GPIO_BRR, 0x28},
      {"MODER output", GPIO_MODER_OUTPUT, 1},
      {"MODER alternate", GPIO_MODER_ALTERNATE, 2},
      {"OSPEEDR high", GPIO_OSPEEDR_HIGH, 3},
      {"SYSCFG_CFGR1", SYSCFG_CFGR1, 0x40010000},
      {"MEM_MODE", SYSCFG_CFGR1_MEM_MODE_Msk, 0x3},
      {"MEM_MODE SRAM", SYSCFG_CFGR1_MEM_MODE_SRAM, 0x3},
      {"RCC_CR2", RCC_CR2, 0x40021034},
      {"HSITRIM", RCC_CR_HSITRIM_Msk, 0x1Fu << 3},
      {"SCB_ICSR", SCB_ICSR, 0xE000ED04},
      {"PENDSTCLR", SCB_ICSR_PENDSTCLR, 1u << 25},
      {"SCB_SHPR3", SCB_SHPR3, 0xE000ED20},
  };
  for (const Fact& f : facts) EXPECT_EQ(f.ours, f.manual) << f.name;
}

}  // namespace
