// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// Flash memory interface register map (RM0091, section 3.5); the array itself is in the memory map.
#ifndef KVR_REGS_FLASH_H
#define KVR_REGS_FLASH_H

#include <cstdint>

#include "MemoryMap/memory_map.h"
#include "mmio.h"

// Gives typed access to the flash controller: unlock through KEYR, choose an operation in CR, then
// follow it in SR. As the block and offset types belong together, FLASH + FLASH_CR yields an
// MmioReg without a cast.
enum class FlashBlock : std::uint32_t {};
enum class FlashReg : std::uint32_t {};
constexpr MmioReg operator+(FlashBlock block, FlashReg offset) { return MmioAt(block, offset); }
constexpr FlashBlock FLASH{FLASH_IF_BASE};

inline constexpr std::uint32_t FLASH_BANK1_END = FLASH_BASE + FLASH_SIZE - 1u;  // the array's last byte

constexpr FlashReg FLASH_ACR{0x00u};
constexpr FlashReg FLASH_KEYR{0x04u};
constexpr FlashReg FLASH_SR{0x0Cu};
constexpr FlashReg FLASH_CR{0x10u};
constexpr FlashReg FLASH_AR{0x14u};

inline constexpr std::uint32_t FLASH_ACR_LATENCY_Msk = 0x7u << 0;
inline constexpr std::uint32_t FLASH_ACR_LATENCY = 0x1u << 0;  // one wait state, for 24 to 48 MHz
inline constexpr std::uint32_t FLASH_ACR_PRFTBE = 1u << 4;
inline constexpr std::uint32_t FLASH_ACR_PRFTBS = 1u << 5;

// The two keys go to KEYR in this order to clear LOCK; a wrong sequence keeps CR locked until the
// next reset.
inline constexpr std::uint32_t FLASH_KEY1 = 0x45670123u;
inline constexpr std::uint32_t FLASH_KEY2 = 0xCDEF89ABu;

inline constexpr std::uint32_t FLASH_SR_BSY = 1u << 0;
// The error flags and EOP are cleared by writing 1, so writing back a value read from SR clears
// those that were set.
inline constexpr std::uint32_t FLASH_SR_PGERR = 1u << 2;
inline constexpr std::uint32_t FLASH_SR_WRPRTERR = 1u << 4;
inline constexpr std::uint32_t FLASH_SR_EOP = 1u << 5;

inline constexpr std::uint32_t FLASH_CR_PG = 1u << 0;
inline constexpr std::uint32_t FLASH_CR_PER = 1u << 1;
inline constexpr std::uint32_t FLASH_CR_MER = 1u << 2;
// Starts an erase; PER and the page address in AR must be set beforehand.
inline constexpr std::uint32_t FLASH_CR_STRT = 1u << 6;
inline constexpr std::uint32_t FLASH_CR_LOCK = 1u << 7;

#endif
