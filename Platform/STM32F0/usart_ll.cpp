// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
#include "usart_ll.h"

#include "rcc_ll.h"
#include "regs_rcc.h"

namespace {
constexpr std::uint32_t LSE_VALUE = 32768u;

// USART2's kernel clock as RCC CFGR3 USART2SW selects it (USART2 is the only instance the port drives).
std::uint32_t UsartKernelClockHz(void) {
  LL_RCC_ClocksTypeDef clocks;
  LL_RCC_GetSystemClocksFreq(&clocks);
  switch ((MmioRead32(RCC + RCC_CFGR3) & RCC_CFGR3_USART2SW_Msk) >> 16u) {
    case 0u: return clocks.PCLK1_Frequency;
    case 1u: return clocks.SYSCLK_Frequency;
    case 2u: return LSE_VALUE;
    default: return HSI_VALUE;
  }
}
}  // namespace

ErrorStatus LL_USART_Init(UsartBlock usart, const LL_USART_InitTypeDef* init) {
  if (LL_USART_IsEnabled(usart) != 0u) return ERROR;
  MmioModify32(usart + USART_CR1,
               USART_CR1_M | USART_CR1_PCE | USART_CR1_PS | USART_CR1_TE | USART_CR1_RE | USART_CR1_OVER8,
               init->DataWidth | init->Parity | init->TransferDirection | init->OverSampling);
  MmioModify32(usart + USART_CR2, USART_CR2_STOP_Msk, init->StopBits);
  MmioModify32(usart + USART_CR3, USART_CR3_RTSE | USART_CR3_CTSE, init->HardwareFlowControl);
  // UsartBrr divides by the baud rate, so 0 has to be turned away before it.
  if (init->BaudRate == 0u) return ERROR;
  // At 48 MHz and 57600 baud, 16x oversampling gives 833; 8x gives 1667 (0x683), stored as 0x681.
  MmioWrite32(usart + USART_BRR, UsartBrr(UsartKernelClockHz(), init->BaudRate, init->OverSampling));
  return SUCCESS;
}
