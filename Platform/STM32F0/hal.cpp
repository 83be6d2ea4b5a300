// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
#include "hal.h"

#include "flash_ll.h"
#include "mmio.h"
#include "rcc_ll.h"
#include "regs_rcc.h"
#include "regs_scb.h"
#include "regs_systick.h"

volatile std::uint32_t uwTick;

namespace {
constexpr std::uint32_t kMsPerSecond = 1000u;
// Every bit set reaches every peripheral's reset; reserved bits ignore the write.
constexpr std::uint32_t kAllResets = 0xFFFFFFFFu;
}  // namespace

HAL_StatusTypeDef HAL_Init(void) {
  LL_FLASH_EnablePrefetch();
  (void)HAL_InitTick(TICK_INT_PRIORITY);
  HAL_MspInit();
  return HAL_OK;
}

HAL_StatusTypeDef HAL_DeInit(void) {
  // Reset bits hold until written back to zero, hence the pairs.
  MmioWrite32(RCC + RCC_APB1RSTR, kAllResets);
  MmioWrite32(RCC + RCC_APB1RSTR, 0u);
  MmioWrite32(RCC + RCC_APB2RSTR, kAllResets);
  MmioWrite32(RCC + RCC_APB2RSTR, 0u);
  MmioWrite32(RCC + RCC_AHBRSTR, kAllResets);
  MmioWrite32(RCC + RCC_AHBRSTR, 0u);
  HAL_MspDeInit();
  return HAL_OK;
}

HAL_StatusTypeDef HAL_InitTick(std::uint32_t TickPriority) {
  if (TickPriority >= (1u << NVIC_PRIO_BITS)) return HAL_ERROR;
  // The counter takes reload + 1 cycles per period: 8000000 Hz gives 7999. A clock under 1000 Hz
  // wraps to 0xFFFFFFFF, which the next check refuses.
  const std::uint32_t reload = SystemCoreClock / (kMsPerSecond / uwTickFreq) - 1u;
  if (reload > SYSTICK_LOAD_RELOAD_MAX) return HAL_ERROR;
  MmioWrite32(SYSTICK + SYSTICK_LOAD, reload);
  MmioModify32(SCB + SCB_SHPR3, SCB_SHPR3_PRI_15_Msk, (TickPriority << (8u - NVIC_PRIO_BITS)) << SCB_SHPR3_PRI_15_Pos);
  // Any write zeroes the count, so the first period after enabling is a full one.
  MmioWrite32(SYSTICK + SYSTICK_VAL, 0u);
  MmioWrite32(SYSTICK + SYSTICK_CTRL, SYSTICK_CTRL_CLKSOURCE | SYSTICK_CTRL_TICKINT | SYSTICK_CTRL_ENABLE);
  return HAL_OK;
}

void HAL_IncTick(void) { uwTick = uwTick + uwTickFreq; }

// The board replaces these with its own peripheral set-up and tear-down.
extern "C" __attribute__((weak)) void HAL_MspInit(void) {}
extern "C" __attribute__((weak)) void HAL_MspDeInit(void) {}
