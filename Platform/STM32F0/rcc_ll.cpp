#include "rcc_ll.h"

#include "mmio.h"
#include "regs_rcc.h"

namespace {
std::uint32_t PllFrequency(std::uint32_t cfgr) {
  const std::uint32_t prediv = (MmioRead32(RCC_CFGR2) & RCC_CFGR2_PREDIV_Msk) + 1u;
  const std::uint32_t mul_field = (cfgr & RCC_CFGR_PLLMUL_Msk) >> RCC_CFGR_PLLMUL_Pos;
  const std::uint32_t mul = mul_field >= 14u ? 16u : mul_field + 2u;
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
  constexpr std::uint8_t kShift[8] = {1, 2, 3, 4, 6, 7, 8, 9};
  return (hpre & 0x8u) ? kShift[hpre & 0x7u] : 0u;
}

std::uint32_t ApbShift(std::uint32_t ppre) { return (ppre & 0x4u) ? (ppre & 0x3u) + 1u : 0u; }
}  // namespace

void LL_RCC_GetSystemClocksFreq(LL_RCC_ClocksTypeDef* clocks) {
  const std::uint32_t cfgr = MmioRead32(RCC_CFGR);
  std::uint32_t sysclk = HSI_VALUE;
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
