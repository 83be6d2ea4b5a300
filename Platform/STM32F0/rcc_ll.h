// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// Our LL-style RCC operations: the clock tree, the peripheral clock gates, and the system clock value
// that the HAL's tick is derived from.
#ifndef KVR_RCC_LL_H
#define KVR_RCC_LL_H

#include <cstdint>

#include "mmio.h"
#include "regs_rcc.h"

// The core clock in Hz; 8000000 from reset (the HSI) until LL_SetSystemCoreClock.
extern std::uint32_t SystemCoreClock;

struct LL_RCC_ClocksTypeDef {
  std::uint32_t SYSCLK_Frequency;
  std::uint32_t HCLK_Frequency;
  std::uint32_t PCLK1_Frequency;
};

// Fills the three frequencies in Hz from the clock registers as they stand.
void LL_RCC_GetSystemClocksFreq(LL_RCC_ClocksTypeDef* clocks);
// Back to the reset clock tree: the HSI on and running the system, HSE and PLL off, prescalers and
// clock selections cleared, clock interrupts off, and the reset-cause flags cleared.
void LL_RCC_DeInit(void);
void LL_SetSystemCoreClock(std::uint32_t hclk_hz);

inline constexpr std::uint32_t LL_AHB1_GRP1_PERIPH_GPIOA = RCC_AHBENR_GPIOAEN;
inline constexpr std::uint32_t LL_AHB1_GRP1_PERIPH_GPIOB = RCC_AHBENR_GPIOBEN;
inline constexpr std::uint32_t LL_AHB1_GRP1_PERIPH_GPIOC = RCC_AHBENR_GPIOCEN;
inline constexpr std::uint32_t LL_AHB1_GRP1_PERIPH_GPIOF = RCC_AHBENR_GPIOFEN;
inline constexpr std::uint32_t LL_APB1_GRP1_PERIPH_USART2 = RCC_APB1ENR_USART2EN;
inline constexpr std::uint32_t LL_APB1_GRP1_PERIPH_CAN = RCC_APB1ENR_CANEN;
inline constexpr std::uint32_t LL_APB1_GRP1_PERIPH_PWR = RCC_APB1ENR_PWREN;
// The F0 has one APB bus; its second enable register (APB2ENR) is the bus's second group.
inline constexpr std::uint32_t LL_APB1_GRP2_PERIPH_SYSCFG = RCC_APB2ENR_SYSCFGEN;

// Each enable reads its register back, so that the clock has reached the block before its first access.
inline void LL_AHB1_GRP1_EnableClock(std::uint32_t periphs) {
  MmioSetBits32(RCC + RCC_AHBENR, periphs);
  (void)MmioRead32(RCC + RCC_AHBENR);
}
inline void LL_AHB1_GRP1_DisableClock(std::uint32_t periphs) { MmioClearBits32(RCC + RCC_AHBENR, periphs); }
inline void LL_APB1_GRP1_EnableClock(std::uint32_t periphs) {
  MmioSetBits32(RCC + RCC_APB1ENR, periphs);
  (void)MmioRead32(RCC + RCC_APB1ENR);
}
inline void LL_APB1_GRP1_DisableClock(std::uint32_t periphs) { MmioClearBits32(RCC + RCC_APB1ENR, periphs); }
inline void LL_APB1_GRP2_EnableClock(std::uint32_t periphs) {
  MmioSetBits32(RCC + RCC_APB2ENR, periphs);
  (void)MmioRead32(RCC + RCC_APB2ENR);
}
inline void LL_APB1_GRP2_DisableClock(std::uint32_t periphs) { MmioClearBits32(RCC + RCC_APB2ENR, periphs); }

inline void LL_RCC_HSE_EnableBypass(void) { MmioSetBits32(RCC + RCC_CR, RCC_CR_HSEBYP); }
inline void LL_RCC_HSE_Enable(void) { MmioSetBits32(RCC + RCC_CR, RCC_CR_HSEON); }
inline std::uint32_t LL_RCC_HSE_IsReady(void) { return (MmioRead32(RCC + RCC_CR) & RCC_CR_HSERDY) != 0u ? 1u : 0u; }
inline void LL_RCC_PLL_Enable(void) { MmioSetBits32(RCC + RCC_CR, RCC_CR_PLLON); }
inline std::uint32_t LL_RCC_PLL_IsReady(void) { return (MmioRead32(RCC + RCC_CR) & RCC_CR_PLLRDY) != 0u ? 1u : 0u; }

inline constexpr std::uint32_t LL_RCC_PLLSOURCE_HSE = RCC_CFGR_PLLSRC_HSE_PREDIV;
inline constexpr std::uint32_t LL_RCC_PLL_MUL_12 = RCC_CFGR_PLLMUL12;
inline constexpr std::uint32_t LL_RCC_PREDIV_DIV_2 = RCC_CFGR2_PREDIV_DIV2;
// PLL source and multiplier in CFGR, then the pre-divider in CFGR2; only while the PLL is off.
inline void LL_RCC_PLL_ConfigDomain_SYS(std::uint32_t source, std::uint32_t mul, std::uint32_t prediv) {
  MmioModify32(RCC + RCC_CFGR, RCC_CFGR_PLLSRC_Msk | RCC_CFGR_PLLMUL_Msk, source | mul);
  MmioModify32(RCC + RCC_CFGR2, RCC_CFGR2_PREDIV_Msk, prediv);
}

inline constexpr std::uint32_t LL_RCC_SYSCLK_DIV_1 = 0x0u << RCC_CFGR_HPRE_Pos;
inline constexpr std::uint32_t LL_RCC_APB1_DIV_1 = 0x0u << RCC_CFGR_PPRE_Pos;
inline void LL_RCC_SetAHBPrescaler(std::uint32_t prescaler) {
  MmioModify32(RCC + RCC_CFGR, RCC_CFGR_HPRE_Msk, prescaler);
}
inline void LL_RCC_SetAPB1Prescaler(std::uint32_t prescaler) {
  MmioModify32(RCC + RCC_CFGR, RCC_CFGR_PPRE_Msk, prescaler);
}

inline constexpr std::uint32_t LL_RCC_SYS_CLKSOURCE_PLL = RCC_CFGR_SW_PLL;
inline constexpr std::uint32_t LL_RCC_SYS_CLKSOURCE_STATUS_PLL = RCC_CFGR_SWS_PLL;
inline void LL_RCC_SetSysClkSource(std::uint32_t source) { MmioModify32(RCC + RCC_CFGR, RCC_CFGR_SW_Msk, source); }
// The source that runs the system now (the switch takes effect some cycles after the request).
inline std::uint32_t LL_RCC_GetSysClkSource(void) { return MmioRead32(RCC + RCC_CFGR) & RCC_CFGR_SWS_Msk; }

struct LL_RCC_UsartClockSource {
  std::uint32_t mask;
  std::uint32_t value;
};
inline constexpr LL_RCC_UsartClockSource LL_RCC_USART2_CLKSOURCE_PCLK1 = {RCC_CFGR3_USART2SW_Msk,
                                                                          RCC_CFGR3_USART2SW_PCLK};
inline void LL_RCC_SetUSARTClockSource(LL_RCC_UsartClockSource source) {
  MmioModify32(RCC + RCC_CFGR3, source.mask, source.value);
}

#endif
