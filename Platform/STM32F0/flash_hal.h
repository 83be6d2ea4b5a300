// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// Our HAL-style flash operations: unlock, lock, word programming and page erase of the main flash.
#ifndef KVR_FLASH_HAL_H
#define KVR_FLASH_HAL_H

#include <cstdint>

#include "hal_def.h"

inline constexpr std::uint32_t FLASH_TYPEPROGRAM_HALFWORD = 0x01u;
inline constexpr std::uint32_t FLASH_TYPEPROGRAM_WORD = 0x02u;
inline constexpr std::uint32_t FLASH_TYPEERASE_PAGES = 0x00u;
// Longest wait for one operation, in milliseconds: a page erase takes at most 40 ms.
inline constexpr std::uint32_t FLASH_TIMEOUT_VALUE = 50u;

struct FLASH_EraseInitTypeDef {
  std::uint32_t TypeErase;    // FLASH_TYPEERASE_PAGES
  std::uint32_t PageAddress;  // an address in the first page to erase
  std::uint32_t NbPages;
};

// HAL_OK once the control register is open (also when it was open already).
HAL_StatusTypeDef HAL_FLASH_Unlock(void);
HAL_StatusTypeDef HAL_FLASH_Lock(void);
// Programs a 32-bit word (the low half of Data) at a word-aligned main flash address, as two
// half-words, the lower address first; or a half-word (the low 16 bits) at an even address.
HAL_StatusTypeDef HAL_FLASH_Program(std::uint32_t TypeProgram, std::uint32_t Address, std::uint64_t Data);
// Erases NbPages pages from PageAddress up. *PageError is 0xFFFFFFFF on success, otherwise the
// address of the page that failed.
HAL_StatusTypeDef HAL_FLASHEx_Erase(FLASH_EraseInitTypeDef* pEraseInit, std::uint32_t* PageError);

#endif
