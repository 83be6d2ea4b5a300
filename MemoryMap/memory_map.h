// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// The STM32F091RC's memory map and the bootloader's partition of it: the one place these numbers
// are written. The firmware, the chip model, the virtual board and the host tool all take them from
// here, and the linker scripts are checked against them when the firmware links.
// Plain constants without dependencies, so that every layer can include this header.
#ifndef KVR_MEMORY_MAP_H
#define KVR_MEMORY_MAP_H

#include <cstdint>

// Main flash: 256 KB in 2 KB pages.
inline constexpr std::uint32_t FLASH_BASE = 0x08000000u;
inline constexpr std::uint32_t FLASH_SIZE = 256u * 1024u;
inline constexpr std::uint32_t FLASH_PAGE_SIZE = 0x800u;

// The bootloader's own flash: the first 10 KB.
inline constexpr std::uint32_t BOOT_AREA_BASE = FLASH_BASE;
inline constexpr std::uint32_t BOOT_AREA_SIZE = 10u * 1024u;
// The user program: the rest of the flash, its 48-word vector table first, then the signature word
// that the bootloader stores when a programming sequence ends.
inline constexpr std::uint32_t USER_AREA_BASE = BOOT_AREA_BASE + BOOT_AREA_SIZE;
inline constexpr std::uint32_t USER_AREA_SIZE = FLASH_BASE + FLASH_SIZE - USER_AREA_BASE;
inline constexpr std::uint32_t USER_VECTOR_TABLE_SIZE = 0xC0u;
inline constexpr std::uint32_t USER_SIGNATURE_ADDR = USER_AREA_BASE + USER_VECTOR_TABLE_SIZE;

// SRAM: 32 KB. Its first 0xC0 bytes receive the user program's vector table at the hand-over (the
// Cortex-M0 fetches vectors from address 0, where SRAM is then mapped); the bootloader's data
// follows, its stack grows down from the end.
inline constexpr std::uint32_t SRAM_BASE = 0x20000000u;
inline constexpr std::uint32_t SRAM_SIZE = 32u * 1024u;
inline constexpr std::uint32_t SRAM_VECTOR_AREA_BASE = SRAM_BASE;
inline constexpr std::uint32_t SRAM_VECTOR_AREA_SIZE = USER_VECTOR_TABLE_SIZE;
inline constexpr std::uint32_t BOOT_DATA_BASE = SRAM_VECTOR_AREA_BASE + SRAM_VECTOR_AREA_SIZE;
inline constexpr std::uint32_t BOOT_STACK_TOP = SRAM_BASE + SRAM_SIZE;

// System memory (the ST boot loader, 8 KB) and the option bytes right after it.
inline constexpr std::uint32_t SYSTEM_MEMORY_BASE = 0x1FFFD800u;
inline constexpr std::uint32_t SYSTEM_MEMORY_SIZE = 0x2000u;
inline constexpr std::uint32_t OPTION_BYTES_BASE = 0x1FFFF800u;
inline constexpr std::uint32_t OPTION_BYTES_SIZE = 0x10u;

// Peripheral buses: APB from 0x40000000, AHB1 (RCC, flash interface, CRC) from 0x40020000, AHB2 (GPIO)
// from 0x48000000, and the Cortex-M0's private peripheral bus.
inline constexpr std::uint32_t APB_BASE = 0x40000000u;
inline constexpr std::uint32_t APB_SIZE = 0x18000u;
inline constexpr std::uint32_t AHB1_BASE = 0x40020000u;
inline constexpr std::uint32_t AHB1_SIZE = 0x4000u;
inline constexpr std::uint32_t AHB2_BASE = 0x48000000u;
inline constexpr std::uint32_t AHB2_SIZE = 0x2000u;
inline constexpr std::uint32_t PPB_BASE = 0xE000E000u;  // SysTick, NVIC, SCB
inline constexpr std::uint32_t PPB_SIZE = 0x1000u;

// Peripheral blocks: 1 KB each.
inline constexpr std::uint32_t PERIPHERAL_BLOCK_SIZE = 0x400u;
inline constexpr std::uint32_t IWDG_BASE = APB_BASE + 0x3000u;
inline constexpr std::uint32_t USART2_BASE = APB_BASE + 0x4400u;
inline constexpr std::uint32_t CAN_BASE = APB_BASE + 0x6400u;
inline constexpr std::uint32_t SYSCFG_BASE = APB_BASE + 0x10000u;
inline constexpr std::uint32_t RCC_BASE = AHB1_BASE + 0x1000u;
inline constexpr std::uint32_t FLASH_IF_BASE = AHB1_BASE + 0x2000u;
inline constexpr std::uint32_t GPIOA_BASE = AHB2_BASE + 0x0000u;
inline constexpr std::uint32_t GPIOB_BASE = AHB2_BASE + 0x0400u;
inline constexpr std::uint32_t GPIOC_BASE = AHB2_BASE + 0x0800u;
inline constexpr std::uint32_t GPIOF_BASE = AHB2_BASE + 0x1400u;
inline constexpr std::uint32_t SYSTICK_BASE = PPB_BASE + 0x010u;
inline constexpr std::uint32_t NVIC_BASE = PPB_BASE + 0x100u;
inline constexpr std::uint32_t SCB_BASE = PPB_BASE + 0xD00u;

static_assert(USER_AREA_BASE % FLASH_PAGE_SIZE == 0u, "the user program must start on a page of its own");
static_assert(USER_SIGNATURE_ADDR == 0x080028C0u);

#endif
