// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// Our LL-style and HAL-style GPIO operations. A port is given as its block (GPIOA, ...).
#ifndef KVR_GPIO_LL_H
#define KVR_GPIO_LL_H

#include <cstdint>

#include "hal_def.h"
#include "mmio.h"
#include "regs_gpio.h"

inline constexpr std::uint32_t LL_GPIO_PIN_2 = 1u << 2;
inline constexpr std::uint32_t LL_GPIO_PIN_3 = 1u << 3;
inline constexpr std::uint32_t LL_GPIO_PIN_5 = 1u << 5;
inline constexpr std::uint32_t LL_GPIO_PIN_8 = 1u << 8;
inline constexpr std::uint32_t LL_GPIO_PIN_9 = 1u << 9;
inline constexpr std::uint32_t LL_GPIO_PIN_13 = 1u << 13;

inline constexpr std::uint32_t LL_GPIO_MODE_INPUT = GPIO_MODER_INPUT;
inline constexpr std::uint32_t LL_GPIO_MODE_OUTPUT = GPIO_MODER_OUTPUT;
inline constexpr std::uint32_t LL_GPIO_MODE_ALTERNATE = GPIO_MODER_ALTERNATE;
inline constexpr std::uint32_t LL_GPIO_OUTPUT_PUSHPULL = 0x0u;
inline constexpr std::uint32_t LL_GPIO_OUTPUT_OPENDRAIN = GPIO_OTYPER_OPENDRAIN;
inline constexpr std::uint32_t LL_GPIO_SPEED_FREQ_LOW = GPIO_OSPEEDR_LOW;
inline constexpr std::uint32_t LL_GPIO_SPEED_FREQ_HIGH = GPIO_OSPEEDR_HIGH;
inline constexpr std::uint32_t LL_GPIO_PULL_NO = GPIO_PUPDR_NONE;
inline constexpr std::uint32_t LL_GPIO_AF_1 = 0x1u;
inline constexpr std::uint32_t LL_GPIO_AF_4 = 0x4u;

struct LL_GPIO_InitTypeDef {
  std::uint32_t Pin;  // one or more LL_GPIO_PIN_x
  std::uint32_t Mode;
  std::uint32_t Speed;       // outputs and alternate functions only
  std::uint32_t OutputType;  // outputs and alternate functions only
  std::uint32_t Pull;
  std::uint32_t Alternate;  // alternate functions only
};

// Configures every pin named in init->Pin; the mode is set last, so a pin changes its role only once
// everything else is in place.
ErrorStatus LL_GPIO_Init(GpioBlock port, const LL_GPIO_InitTypeDef* init);
// Pulses the port's reset in RCC AHBRSTR: all its registers return to their reset values.
ErrorStatus LL_GPIO_DeInit(GpioBlock port);

// Single writes, no read-modify-write.
inline void LL_GPIO_SetOutputPin(GpioBlock port, std::uint32_t pins) { MmioWrite32(port + GPIO_BSRR, pins); }
inline void LL_GPIO_ResetOutputPin(GpioBlock port, std::uint32_t pins) { MmioWrite32(port + GPIO_BRR, pins); }
// 1 when every pin named reads high.
inline std::uint32_t LL_GPIO_IsInputPinSet(GpioBlock port, std::uint32_t pins) {
  return (MmioRead32(port + GPIO_IDR) & pins) == pins ? 1u : 0u;
}

// The HAL's form: Mode carries the output type (bit 4: open drain) beside the MODER value.
inline constexpr std::uint32_t GPIO_PIN_8 = LL_GPIO_PIN_8;
inline constexpr std::uint32_t GPIO_PIN_9 = LL_GPIO_PIN_9;
inline constexpr std::uint32_t GPIO_MODE_AF_PP = GPIO_MODER_ALTERNATE;
inline constexpr std::uint32_t GPIO_NOPULL = GPIO_PUPDR_NONE;
inline constexpr std::uint32_t GPIO_SPEED_FREQ_HIGH = GPIO_OSPEEDR_HIGH;
inline constexpr std::uint32_t GPIO_AF4_CAN = LL_GPIO_AF_4;

struct GPIO_InitTypeDef {
  std::uint32_t Pin;
  std::uint32_t Mode;
  std::uint32_t Pull;
  std::uint32_t Speed;
  std::uint32_t Alternate;
};

void HAL_GPIO_Init(GpioBlock port, const GPIO_InitTypeDef* init);

#endif
