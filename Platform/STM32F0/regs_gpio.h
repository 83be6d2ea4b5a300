// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// GPIO register map (RM0091, section 8.4): the ports, the registers' offsets and their fields.
#ifndef KVR_REGS_GPIO_H
#define KVR_REGS_GPIO_H

#include <cstdint>

#include "MemoryMap/memory_map.h"
#include "mmio.h"

enum class GpioBlock : std::uint32_t {};
enum class GpioReg : std::uint32_t {};
constexpr MmioReg operator+(GpioBlock block, GpioReg offset) { return MmioAt(block, offset); }
constexpr GpioBlock GPIOA{GPIOA_BASE};
constexpr GpioBlock GPIOB{GPIOB_BASE};
constexpr GpioBlock GPIOC{GPIOC_BASE};
constexpr GpioBlock GPIOF{GPIOF_BASE};

constexpr GpioReg GPIO_MODER{0x00u};
constexpr GpioReg GPIO_OTYPER{0x04u};
constexpr GpioReg GPIO_OSPEEDR{0x08u};
constexpr GpioReg GPIO_PUPDR{0x0Cu};
constexpr GpioReg GPIO_IDR{0x10u};
constexpr GpioReg GPIO_ODR{0x14u};
constexpr GpioReg GPIO_BSRR{0x18u};
constexpr GpioReg GPIO_AFRL{0x20u};
constexpr GpioReg GPIO_AFRH{0x24u};
constexpr GpioReg GPIO_BRR{0x28u};

// Two-bit fields per pin in MODER, OSPEEDR and PUPDR; four-bit fields in AFRL (pins 0-7) and AFRH (8-15).
inline constexpr std::uint32_t GPIO_MODER_INPUT = 0x0u;
inline constexpr std::uint32_t GPIO_MODER_OUTPUT = 0x1u;
inline constexpr std::uint32_t GPIO_MODER_ALTERNATE = 0x2u;
inline constexpr std::uint32_t GPIO_OSPEEDR_LOW = 0x0u;
inline constexpr std::uint32_t GPIO_OSPEEDR_HIGH = 0x3u;
inline constexpr std::uint32_t GPIO_PUPDR_NONE = 0x0u;
inline constexpr std::uint32_t GPIO_OTYPER_OPENDRAIN = 0x1u;

#endif
