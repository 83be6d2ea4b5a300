// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// Our LL-style USART operations: the set-up and the single-register operations the port calls.
#ifndef KVR_USART_LL_H
#define KVR_USART_LL_H

#include <cstdint>

#include "hal_def.h"
#include "mmio.h"
#include "regs_usart.h"

struct LL_USART_InitTypeDef {
  std::uint32_t BaudRate;
  std::uint32_t DataWidth;
  std::uint32_t StopBits;
  std::uint32_t Parity;
  std::uint32_t TransferDirection;
  std::uint32_t HardwareFlowControl;
  std::uint32_t OverSampling;
};

inline constexpr std::uint32_t LL_USART_DATAWIDTH_8B = 0u;
inline constexpr std::uint32_t LL_USART_STOPBITS_1 = 0u;
inline constexpr std::uint32_t LL_USART_PARITY_NONE = 0u;
inline constexpr std::uint32_t LL_USART_DIRECTION_TX_RX = USART_CR1_TE | USART_CR1_RE;
inline constexpr std::uint32_t LL_USART_HWCONTROL_NONE = 0u;
inline constexpr std::uint32_t LL_USART_OVERSAMPLING_16 = 0u;
inline constexpr std::uint32_t LL_USART_OVERSAMPLING_8 = USART_CR1_OVER8;

// The plain serial port everybody has: 8 data bits, no parity, 1 stop bit, both directions, no flow
// control, 16x oversampling. A constant made of it lives in flash, not filled in on the stack.
constexpr LL_USART_InitTypeDef UsartConfig8N1(std::uint32_t baud) {
  return {.BaudRate = baud,
          .DataWidth = LL_USART_DATAWIDTH_8B,
          .StopBits = LL_USART_STOPBITS_1,
          .Parity = LL_USART_PARITY_NONE,
          .TransferDirection = LL_USART_DIRECTION_TX_RX,
          .HardwareFlowControl = LL_USART_HWCONTROL_NONE,
          .OverSampling = LL_USART_OVERSAMPLING_16};
}

// The largest kernel clock the divider is computed for: the chip runs at 48 MHz at most, and even a
// PLL set beyond the data sheet (16 x HSI48) makes the clock query report no more than this.
inline constexpr std::uint32_t USART_KERNEL_CLOCK_MAX_HZ = 768'000'000u;
// So twice the clock plus half of any 32-bit baud rate fits in 32 bits, and the division needs no
// 64-bit arithmetic (which the Cortex-M0 has only as a library routine of some 600 bytes).
static_assert(2u * std::uint64_t{USART_KERNEL_CLOCK_MAX_HZ} + UINT32_MAX / 2u <= UINT32_MAX,
              "the baud divider's sum overflows 32 bits");

// USARTDIV rounded to the nearest integer, and the BRR value that holds it.
constexpr std::uint32_t UsartDivSampling16(std::uint32_t clock_hz, std::uint32_t baud) {
  return (clock_hz + baud / 2u) / baud;
}
constexpr std::uint32_t UsartDivSampling8(std::uint32_t clock_hz, std::uint32_t baud) {
  return (2u * clock_hz + baud / 2u) / baud;
}
constexpr std::uint32_t UsartBrr(std::uint32_t clock_hz, std::uint32_t baud, std::uint32_t oversampling) {
  if (oversampling == LL_USART_OVERSAMPLING_8) {
    // With 8x oversampling BRR[2:0] holds USARTDIV[3:0] shifted right by one, BRR[3] stays clear.
    const std::uint32_t div = UsartDivSampling8(clock_hz, baud);
    return (div & 0xFFF0u) | ((div & 0xFu) >> 1u);
  }
  return UsartDivSampling16(clock_hz, baud);
}

// Frame format, direction, flow control and baud rate from the kernel clock. Refuses (ERROR, nothing
// written) while UE is set, since the USART ignores most of these fields then; with a baud rate of 0
// it sets the format but leaves BRR alone and reports ERROR.
ErrorStatus LL_USART_Init(UsartBlock usart, const LL_USART_InitTypeDef* init);

inline void LL_USART_Enable(UsartBlock usart) { MmioSetBits32(usart + USART_CR1, USART_CR1_UE); }
inline void LL_USART_Disable(UsartBlock usart) { MmioClearBits32(usart + USART_CR1, USART_CR1_UE); }
inline std::uint32_t LL_USART_IsEnabled(UsartBlock usart) {
  return (MmioRead32(usart + USART_CR1) & USART_CR1_UE) != 0u ? 1u : 0u;
}
// Plain UART: no LIN, no clock output, no smartcard, IrDA or half-duplex.
inline void LL_USART_ConfigAsyncMode(UsartBlock usart) {
  MmioClearBits32(usart + USART_CR2, USART_CR2_LINEN | USART_CR2_CLKEN);
  MmioClearBits32(usart + USART_CR3, USART_CR3_SCEN | USART_CR3_IREN | USART_CR3_HDSEL);
}
// The newest received byte replaces an unread one instead of setting ORE, which would stop all
// reception until ORE is cleared. Takes effect only while UE is clear.
inline void LL_USART_DisableOverrunDetect(UsartBlock usart) { MmioSetBits32(usart + USART_CR3, USART_CR3_OVRDIS); }
inline void LL_USART_DisableIT_CTS(UsartBlock usart) { MmioClearBits32(usart + USART_CR3, USART_CR3_CTSIE); }
inline std::uint32_t LL_USART_IsActiveFlag_RXNE(UsartBlock usart) {
  return (MmioRead32(usart + USART_ISR) & USART_ISR_RXNE) != 0u ? 1u : 0u;
}
// The last byte has left the shift register, stop bit included.
inline std::uint32_t LL_USART_IsActiveFlag_TC(UsartBlock usart) {
  return (MmioRead32(usart + USART_ISR) & USART_ISR_TC) != 0u ? 1u : 0u;
}
inline std::uint32_t LL_USART_IsActiveFlag_TXE(UsartBlock usart) {
  return (MmioRead32(usart + USART_ISR) & USART_ISR_TXE) != 0u ? 1u : 0u;
}
// Reading RDR clears RXNE.
inline std::uint8_t LL_USART_ReceiveData8(UsartBlock usart) {
  return static_cast<std::uint8_t>(MmioRead32(usart + USART_RDR) & 0xFFu);
}
inline void LL_USART_TransmitData8(UsartBlock usart, std::uint8_t value) { MmioWrite32(usart + USART_TDR, value); }

#endif
