// Our LL-style RCC operations.
#ifndef KVR_RCC_LL_H
#define KVR_RCC_LL_H

#include <cstdint>

struct LL_RCC_ClocksTypeDef {
  std::uint32_t SYSCLK_Frequency;
  std::uint32_t HCLK_Frequency;
  std::uint32_t PCLK1_Frequency;
};

// Fills the three frequencies in Hz from the clock registers as they stand.
void LL_RCC_GetSystemClocksFreq(LL_RCC_ClocksTypeDef* clocks);

#endif
