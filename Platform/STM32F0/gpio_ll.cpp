// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
#include "gpio_ll.h"

#include "regs_rcc.h"

namespace {
constexpr std::uint32_t kModeMask = 0x3u, kHalOpenDrain = 0x10u;

// The value is cut to the field, so an oversized one cannot spill into a neighbour: pos 10, width
// 2, value 2 replaces mask 0xC00 with 0x800.
void SetField(MmioReg reg, unsigned pos, unsigned width, std::uint32_t value) {
  const std::uint32_t mask = ((1u << width) - 1u) << pos;
  MmioModify32(reg, mask, (value << pos) & mask);
}
}  // namespace

ErrorStatus LL_GPIO_Init(GpioBlock port, const LL_GPIO_InitTypeDef* init) {
  for (unsigned pin = 0; pin < 16; pin++) {
    if ((init->Pin & (1u << pin)) == 0u) continue;
    if (init->Mode == LL_GPIO_MODE_OUTPUT || init->Mode == LL_GPIO_MODE_ALTERNATE) {
      SetField(port + GPIO_OSPEEDR, 2u * pin, 2, init->Speed);
      SetField(port + GPIO_OTYPER, pin, 1, init->OutputType);
    }
    SetField(port + GPIO_PUPDR, 2u * pin, 2, init->Pull);
    if (init->Mode == LL_GPIO_MODE_ALTERNATE) {
      // Each register serves eight pins, four bits apiece: pin 9 lands in AFRH at bit 4.
      const GpioReg afr = pin < 8u ? GPIO_AFRL : GPIO_AFRH;
      SetField(port + afr, 4u * (pin % 8u), 4, init->Alternate);
    }
    SetField(port + GPIO_MODER, 2u * pin, 2, init->Mode);
  }
  return SUCCESS;
}

// The ports lie 0x400 apart from GPIOA on, and their reset bits follow one another from IOPARST.
ErrorStatus LL_GPIO_DeInit(GpioBlock port) {
  constexpr std::uint32_t kPortStride = GPIOB_BASE - GPIOA_BASE;
  static_assert(RCC_AHBRSTR_GPIOFRST == RCC_AHBRSTR_GPIOARST << ((GPIOF_BASE - GPIOA_BASE) / kPortStride));
  const auto base = static_cast<std::uint32_t>(port);
  if (base < GPIOA_BASE || base > GPIOF_BASE || (base - GPIOA_BASE) % kPortStride != 0u) {
    return ERROR;
  }
  const std::uint32_t reset_bit = RCC_AHBRSTR_GPIOARST << ((base - GPIOA_BASE) / kPortStride);
  // The bit stays set until software clears it, holding the port in reset meanwhile.
  MmioSetBits32(RCC + RCC_AHBRSTR, reset_bit);
  MmioClearBits32(RCC + RCC_AHBRSTR, reset_bit);
  return SUCCESS;
}

void HAL_GPIO_Init(GpioBlock port, const GPIO_InitTypeDef* init) {
  // Mode 0x12, for instance, splits into alternate function (2) and open drain (0x10).
  const LL_GPIO_InitTypeDef ll = {
      .Pin = init->Pin,
      .Mode = init->Mode & kModeMask,
      .Speed = init->Speed,
      .OutputType = (init->Mode & kHalOpenDrain) != 0u ? LL_GPIO_OUTPUT_OPENDRAIN : LL_GPIO_OUTPUT_PUSHPULL,
      .Pull = init->Pull,
      .Alternate = init->Alternate,
  };
  (void)LL_GPIO_Init(port, &ll);
}
