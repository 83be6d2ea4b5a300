// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
#include "rcc_ll.h"

std::uint32_t SystemCoreClock = HSI_VALUE;

namespace {
std::uint32_t PllFrequency(std::uint32_t cfgr) {
  const std::uint32_t prediv = (MmioRead32(RCC + RCC_CFGR2) & RCC_CFGR2_PREDIV_Msk) + 1u;
  const std::uint32_t mul_field = (cfgr & RCC_CFGR_PLLMUL_Msk) >> RCC_CFGR_PLLMUL_Pos;
  // Field 10 means times 12; 14 and 15 both mean times 16.
  const std::uint32_t mul = mul_field >= 14u ? 16u : mul_field + 2u;
  // Without a PREDIV source the PLL gets half the HSI, whatever prediv holds: times 12, that is 48
  // MHz.
  std::uint32_t input = HSI_VALUE / 2u;
  switch (cfgr & RCC_CFGR_PLLSRC_Msk) {
    case RCC_CFGR_PLLSRC_HSI_PREDIV: input = HSI_VALUE / prediv; break;
    case RCC_CFGR_PLLSRC_HSE_PREDIV: input = HSE_VALUE / prediv; break;
    case RCC_CFGR_PLLSRC_HSI48_PREDIV: input = HSI48_VALUE / prediv; break;
    default: break;
  }
  return input * mul;
}

std::uint32_t AhbShift(std::uint32_t hpre) {
  // The divisors skip 32, so the shifts jump from 4 to 6: field 0xB divides by 16, 0xC by 64.
  static constexpr std::uint8_t kShift[8] = {1, 2, 3, 4, 6, 7, 8, 9};
  return (hpre & 0x8u) ? kShift[hpre & 0x7u] : 0u;
}

// Fields below 4 leave the clock undivided; 5 gives a shift of 2, a division by 4.
std::uint32_t ApbShift(std::uint32_t ppre) { return (ppre & 0x4u) ? (ppre & 0x3u) + 1u : 0u; }
}  // namespace

void LL_RCC_GetSystemClocksFreq(LL_RCC_ClocksTypeDef* clocks) {
  const std::uint32_t cfgr = MmioRead32(RCC + RCC_CFGR);
  std::uint32_t sysclk = HSI_VALUE;
  // SWS reports the source actually running, whereas SW holds only the request.
  switch (cfgr & RCC_CFGR_SWS_Msk) {
    case RCC_CFGR_SWS_HSE: sysclk = HSE_VALUE; break;
    case RCC_CFGR_SWS_PLL: sysclk = PllFrequency(cfgr); break;
    case RCC_CFGR_SWS_HSI48: sysclk = HSI48_VALUE; break;
    default: break;
  }
  clocks->SYSCLK_Frequency = sysclk;
  clocks->HCLK_Frequency = sysclk >> AhbShift((cfgr & RCC_CFGR_HPRE_Msk) >> RCC_CFGR_HPRE_Pos);
  clocks->PCLK1_Frequency = clocks->HCLK_Frequency >> ApbShift((cfgr & RCC_CFGR_PPRE_Msk) >> RCC_CFGR_PPRE_Pos);
}

// A clock that runs the system cannot be stopped, and the PLL's settings are fixed while it runs: so
// the system goes over to the HSI first, then HSE and PLL stop, and only then are the rest cleared.
void LL_RCC_DeInit(void) {
  MmioSetBits32(RCC + RCC_CR, RCC_CR_HSION);
  while ((MmioRead32(RCC + RCC_CR) & RCC_CR_HSIRDY) == 0u) {
  }
  MmioModify32(RCC + RCC_CR, RCC_CR_HSITRIM_Msk, RCC_CR_HSITRIM_RESET << RCC_CR_HSITRIM_Pos);
  MmioModify32(RCC + RCC_CFGR, RCC_CFGR_SW_Msk, RCC_CFGR_SW_HSI);
  while ((MmioRead32(RCC + RCC_CFGR) & RCC_CFGR_SWS_Msk) != RCC_CFGR_SWS_HSI) {
  }
  MmioClearBits32(RCC + RCC_CR, RCC_CR_HSEON | RCC_CR_CSSON | RCC_CR_PLLON);
  while ((MmioRead32(RCC + RCC_CR) & (RCC_CR_HSERDY | RCC_CR_PLLRDY)) != 0u) {
  }
  // The bypass bit can be changed only with the HSE off, so this follows the wait.
  MmioClearBits32(RCC + RCC_CR, RCC_CR_HSEBYP);
  MmioWrite32(RCC + RCC_CFGR, 0u);
  MmioWrite32(RCC + RCC_CFGR2, 0u);
  MmioWrite32(RCC + RCC_CFGR3, 0u);
  MmioClearBits32(RCC + RCC_CR2, RCC_CR2_HSI14ON | RCC_CR2_HSI48ON);
  // One write both disables the clock interrupts and clears their pending ready flags.
  MmioWrite32(RCC + RCC_CIR, RCC_CIR_RDYC_ALL);
  MmioSetBits32(RCC + RCC_CSR, RCC_CSR_RMVF);
}

void LL_SetSystemCoreClock(std::uint32_t hclk_hz) { SystemCoreClock = hclk_hz; }
