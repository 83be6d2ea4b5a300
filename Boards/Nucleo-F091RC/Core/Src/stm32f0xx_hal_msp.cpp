// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// The peripheral set-up and tear-down that the HAL calls back.
#include "main.h"

#include "can_hal.h"
#include "gpio_ll.h"
#include "hal.h"
#include "rcc_ll.h"

void HAL_MspInit(void) {
  LL_APB1_GRP2_EnableClock(LL_APB1_GRP2_PERIPH_SYSCFG);
  LL_APB1_GRP1_EnableClock(LL_APB1_GRP1_PERIPH_PWR);
}

// Called by HAL_CAN_Init on its first call: the controller's clock and its pins.
void HAL_CAN_MspInit(CAN_HandleTypeDef* hcan) {
  GPIO_InitTypeDef GPIO_InitStruct = {};
  if (hcan->Instance != CAN) {
    return;
  }
  LL_APB1_GRP1_EnableClock(LL_APB1_GRP1_PERIPH_CAN);
  LL_AHB1_GRP1_EnableClock(LL_AHB1_GRP1_PERIPH_GPIOB);
  GPIO_InitStruct.Pin = CAN_RX_Pin | CAN_TX_Pin;
  GPIO_InitStruct.Mode = GPIO_MODE_AF_PP;
  GPIO_InitStruct.Pull = GPIO_NOPULL;
  GPIO_InitStruct.Speed = GPIO_SPEED_FREQ_HIGH;
  GPIO_InitStruct.Alternate = GPIO_AF4_CAN;
  HAL_GPIO_Init(CAN_GPIO_Port, &GPIO_InitStruct);
}

// Runs after HAL_DeInit has reset every peripheral: leaves the user program a board on the internal
// 8 MHz clock with the ports in their reset state and the clocks off. GPIOF stays clocked.
void HAL_MspDeInit(void) {
  LL_RCC_DeInit();
  LL_GPIO_ResetOutputPin(LED_GPIO_Port, LED_Pin);
  (void)LL_GPIO_DeInit(GPIOC);
  (void)LL_GPIO_DeInit(GPIOB);
  (void)LL_GPIO_DeInit(GPIOA);
  LL_APB1_GRP1_DisableClock(LL_APB1_GRP1_PERIPH_CAN | LL_APB1_GRP1_PERIPH_USART2);
  LL_AHB1_GRP1_DisableClock(LL_AHB1_GRP1_PERIPH_GPIOC | LL_AHB1_GRP1_PERIPH_GPIOB | LL_AHB1_GRP1_PERIPH_GPIOA);
  LL_APB1_GRP1_DisableClock(LL_APB1_GRP1_PERIPH_PWR);
  LL_APB1_GRP2_DisableClock(LL_APB1_GRP2_PERIPH_SYSCFG);
}
