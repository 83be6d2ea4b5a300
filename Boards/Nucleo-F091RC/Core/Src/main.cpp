// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// Board entry: bring the board up, then run the boot core forever.
#include "boot.h"
#include "app.h"
#include "main.h"

#include "flash_ll.h"
#include "gpio_ll.h"
#include "hal.h"
#include "rcc_ll.h"
#include "usart_ll.h"

namespace {
// The board's 8 MHz on the HSE input, halved by the pre-divider and multiplied by 12 in the PLL.
constexpr std::uint32_t kSystemClockHz = HSE_VALUE / 2u * 12u;
ASSERT_CT(kSystemClockHz == BOOT_CPU_SYSTEM_SPEED_KHZ * 1000u);
ASSERT_CT(HSE_VALUE == BOOT_CPU_XTAL_SPEED_KHZ * 1000u);
constexpr std::uint32_t kBringUpBaudRate = 115200u;
}  // namespace

int main(void) {
  (void)HAL_Init();
  SystemClock_Config();
  MX_GPIO_Init();
#if (BOOT_COM_RS232_ENABLE > 0)
  MX_USART2_UART_Init();
#endif
  AppInit();
  for (;;) {
    AppTask();
  }
}

// 48 MHz from the ST-LINK's 8 MHz clock output. The waits have no time-out: without that clock the
// board cannot run the bootloader at all.
void SystemClock_Config(void) {
  LL_FLASH_SetLatency(LL_FLASH_LATENCY_1);
  while (LL_FLASH_GetLatency() != LL_FLASH_LATENCY_1) {
  }
  LL_RCC_HSE_EnableBypass();
  LL_RCC_HSE_Enable();
  while (LL_RCC_HSE_IsReady() != 1u) {
  }
  LL_RCC_PLL_ConfigDomain_SYS(LL_RCC_PLLSOURCE_HSE, LL_RCC_PLL_MUL_12, LL_RCC_PREDIV_DIV_2);
  LL_RCC_PLL_Enable();
  while (LL_RCC_PLL_IsReady() != 1u) {
  }
  LL_RCC_SetAHBPrescaler(LL_RCC_SYSCLK_DIV_1);
  LL_RCC_SetAPB1Prescaler(LL_RCC_APB1_DIV_1);
  LL_RCC_SetSysClkSource(LL_RCC_SYS_CLKSOURCE_PLL);
  while (LL_RCC_GetSysClkSource() != LL_RCC_SYS_CLKSOURCE_STATUS_PLL) {
  }
  LL_SetSystemCoreClock(kSystemClockHz);
  (void)HAL_InitTick(TICK_INT_PRIORITY);
#if (BOOT_COM_RS232_ENABLE > 0)
  LL_RCC_SetUSARTClockSource(LL_RCC_USART2_CLKSOURCE_PCLK1);
#endif
}

void MX_GPIO_Init(void) {
  // Constants in flash rather than structures filled on the stack: no clearing, no copying.
  static constexpr LL_GPIO_InitTypeDef kButton = {.Pin = B1_Pin,
                                                  .Mode = LL_GPIO_MODE_INPUT,
                                                  .Speed = 0u,
                                                  .OutputType = 0u,
                                                  .Pull = LL_GPIO_PULL_NO,
                                                  .Alternate = 0u};
  static constexpr LL_GPIO_InitTypeDef kLed = {.Pin = LED_Pin,
                                               .Mode = LL_GPIO_MODE_OUTPUT,
                                               .Speed = LL_GPIO_SPEED_FREQ_LOW,
                                               .OutputType = LL_GPIO_OUTPUT_PUSHPULL,
                                               .Pull = LL_GPIO_PULL_NO,
                                               .Alternate = 0u};
  LL_AHB1_GRP1_EnableClock(LL_AHB1_GRP1_PERIPH_GPIOC);
  LL_AHB1_GRP1_EnableClock(LL_AHB1_GRP1_PERIPH_GPIOF);
  LL_AHB1_GRP1_EnableClock(LL_AHB1_GRP1_PERIPH_GPIOA);
  LL_AHB1_GRP1_EnableClock(LL_AHB1_GRP1_PERIPH_GPIOB);
  // Low before it becomes an output, so the LED does not flash at start-up.
  LL_GPIO_ResetOutputPin(LED_GPIO_Port, LED_Pin);
  (void)LL_GPIO_Init(B1_GPIO_Port, &kButton);
  (void)LL_GPIO_Init(LED_GPIO_Port, &kLed);
}

// A first set-up at 115200 baud; the RS232 transport reprograms the rate and keeps the rest.
void MX_USART2_UART_Init(void) {
  static constexpr LL_GPIO_InitTypeDef kTx = {.Pin = USART_TX_Pin,
                                              .Mode = LL_GPIO_MODE_ALTERNATE,
                                              .Speed = LL_GPIO_SPEED_FREQ_HIGH,
                                              .OutputType = LL_GPIO_OUTPUT_PUSHPULL,
                                              .Pull = LL_GPIO_PULL_NO,
                                              .Alternate = LL_GPIO_AF_1};
  static constexpr LL_GPIO_InitTypeDef kRx = {.Pin = USART_RX_Pin,
                                              .Mode = kTx.Mode,
                                              .Speed = kTx.Speed,
                                              .OutputType = kTx.OutputType,
                                              .Pull = kTx.Pull,
                                              .Alternate = kTx.Alternate};
  static constexpr LL_USART_InitTypeDef kUsart = UsartConfig8N1(kBringUpBaudRate);
  LL_APB1_GRP1_EnableClock(LL_APB1_GRP1_PERIPH_USART2);
  LL_AHB1_GRP1_EnableClock(LL_AHB1_GRP1_PERIPH_GPIOA);
  (void)LL_GPIO_Init(USART_TX_GPIO_Port, &kTx);
  (void)LL_GPIO_Init(USART_RX_GPIO_Port, &kRx);
  (void)LL_USART_Init(USART2, &kUsart);
  LL_USART_DisableIT_CTS(USART2);
  LL_USART_ConfigAsyncMode(USART2);
  LL_USART_Enable(USART2);
}
