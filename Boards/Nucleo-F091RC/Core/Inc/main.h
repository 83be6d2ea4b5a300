// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// The board's pins and its bring-up operations.
#ifndef KVR_MAIN_H
#define KVR_MAIN_H

#include <cstdint>

#include "gpio_ll.h"

// Status LED LD2, lit when high.
constexpr GpioBlock LED_GPIO_Port = GPIOA;
inline constexpr std::uint32_t LED_Pin = LL_GPIO_PIN_5;
// User button B1: the board pulls the pin high, a press takes it low.
constexpr GpioBlock B1_GPIO_Port = GPIOC;
inline constexpr std::uint32_t B1_Pin = LL_GPIO_PIN_13;
// USART2 reaches the ST-LINK's virtual COM port.
constexpr GpioBlock USART_TX_GPIO_Port = GPIOA;
inline constexpr std::uint32_t USART_TX_Pin = LL_GPIO_PIN_2;
constexpr GpioBlock USART_RX_GPIO_Port = GPIOA;
inline constexpr std::uint32_t USART_RX_Pin = LL_GPIO_PIN_3;
// The CAN transceiver is the user's: RX on PB8, TX on PB9.
constexpr GpioBlock CAN_GPIO_Port = GPIOB;
inline constexpr std::uint32_t CAN_RX_Pin = GPIO_PIN_8;
inline constexpr std::uint32_t CAN_TX_Pin = GPIO_PIN_9;

void SystemClock_Config(void);
void MX_GPIO_Init(void);
void MX_USART2_UART_Init(void);

#endif
