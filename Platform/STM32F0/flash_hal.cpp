// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
#include "flash_hal.h"

#include "mmio.h"
#include "regs_flash.h"

extern "C" std::uint32_t HAL_GetTick(void);

namespace {
constexpr std::uint32_t kFlashErrors = FLASH_SR_PGERR | FLASH_SR_WRPRTERR;
constexpr std::uint32_t kFlashFlags = kFlashErrors | FLASH_SR_EOP;

bool FlashLocked(void) { return (MmioRead32(FLASH + FLASH_CR) & FLASH_CR_LOCK) != 0u; }

bool FlashBusy(void) { return (MmioRead32(FLASH + FLASH_SR) & FLASH_SR_BSY) != 0u; }

// The difference form stays right when the millisecond count wraps. Out of line: inlined, it would
// have its callers save the registers that only the wait needs, on every operation.
__attribute__((noinline)) HAL_StatusTypeDef FlashWaitOutBusy(void) {
  const std::uint32_t start = HAL_GetTick();
  while (FlashBusy()) {
    if ((HAL_GetTick() - start) > FLASH_TIMEOUT_VALUE) return HAL_TIMEOUT;
  }
  return HAL_OK;
}

// With the code in flash the core stalls through an operation, so BSY is clear at the first look:
// only when it is not is the time-out's start taken. Always inlined: the inliner keeps it a call,
// some 15 cycles twice a half-word.
__attribute__((always_inline)) inline HAL_StatusTypeDef FlashWaitWhileBusy(void) {
  return FlashBusy() ? FlashWaitOutBusy() : HAL_OK;
}

// Before an operation: the previous one over and its flags cleared, so that EOP and the error
// flags seen afterwards belong to this operation alone.
HAL_StatusTypeDef FlashBeginOperation(void) {
  const HAL_StatusTypeDef status = FlashWaitWhileBusy();
  if (status == HAL_OK) MmioWrite32(FLASH + FLASH_SR, kFlashFlags);
  return status;
}

// An operation succeeded when it ended with EOP and no error; an operation that never started
// (no EOP) counts as failed. The flags are cleared either way.
HAL_StatusTypeDef FlashEndOperation(void) {
  const HAL_StatusTypeDef status = FlashWaitWhileBusy();
  if (status != HAL_OK) return status;
  const std::uint32_t sr = MmioRead32(FLASH + FLASH_SR);
  MmioWrite32(FLASH + FLASH_SR, sr & kFlashFlags);
  return ((sr & kFlashErrors) == 0u && (sr & FLASH_SR_EOP) != 0u) ? HAL_OK : HAL_ERROR;
}

// With PG set: one half-word's operation, begun and ended as any other.
HAL_StatusTypeDef FlashProgramHalfWord(std::uint32_t address, std::uint16_t data) {
  const HAL_StatusTypeDef status = FlashBeginOperation();
  if (status != HAL_OK) return status;
  MmioWrite16(address, data);
  return FlashEndOperation();
}

HAL_StatusTypeDef FlashErasePage(std::uint32_t page) {
  HAL_StatusTypeDef status = FlashBeginOperation();
  if (status != HAL_OK) return status;
  MmioSetBits32(FLASH + FLASH_CR, FLASH_CR_PER);
  MmioWrite32(FLASH + FLASH_AR, page);
  MmioSetBits32(FLASH + FLASH_CR, FLASH_CR_STRT);
  status = FlashEndOperation();
  MmioClearBits32(FLASH + FLASH_CR, FLASH_CR_PER);
  return status;
}
}  // namespace

HAL_StatusTypeDef HAL_FLASH_Unlock(void) {
  if (FlashLocked()) {
    MmioWrite32(FLASH + FLASH_KEYR, FLASH_KEY1);
    MmioWrite32(FLASH + FLASH_KEYR, FLASH_KEY2);
  }
  return FlashLocked() ? HAL_ERROR : HAL_OK;
}

HAL_StatusTypeDef HAL_FLASH_Lock(void) {
  MmioSetBits32(FLASH + FLASH_CR, FLASH_CR_LOCK);
  return HAL_OK;
}

HAL_StatusTypeDef HAL_FLASH_Program(std::uint32_t TypeProgram, std::uint32_t Address, std::uint64_t Data) {
  const std::uint32_t halves = TypeProgram == FLASH_TYPEPROGRAM_WORD ? 2u : 1u;
  const std::uint32_t last = 2u * halves - 1u;  // offset of the last byte programmed
  // Refused before any access: a write into the array while locked would be a bus fault.
  if ((TypeProgram != FLASH_TYPEPROGRAM_WORD && TypeProgram != FLASH_TYPEPROGRAM_HALFWORD) || (Address & last) != 0u ||
      Address < FLASH_BASE || Address > FLASH_BANK1_END - last || FlashLocked()) {
    return HAL_ERROR;
  }
  // PG stays set over both halves of a word, as the programming sequence allows.
  MmioSetBits32(FLASH + FLASH_CR, FLASH_CR_PG);
  const auto word = static_cast<std::uint32_t>(Data);  // what is programmed of Data
  HAL_StatusTypeDef status = HAL_OK;
  for (std::uint32_t half = 0u; half < halves && status == HAL_OK; half++) {
    status = FlashProgramHalfWord(Address + 2u * half, static_cast<std::uint16_t>(word >> (16u * half)));
  }
  MmioClearBits32(FLASH + FLASH_CR, FLASH_CR_PG);
  return status;
}

HAL_StatusTypeDef HAL_FLASHEx_Erase(FLASH_EraseInitTypeDef* pEraseInit, std::uint32_t* PageError) {
  *PageError = 0xFFFFFFFFu;
  const std::uint32_t first = pEraseInit->PageAddress;
  if (pEraseInit->TypeErase != FLASH_TYPEERASE_PAGES || first < FLASH_BASE || first > FLASH_BANK1_END ||
      pEraseInit->NbPages > (FLASH_BANK1_END - first) / FLASH_PAGE_SIZE + 1u || FlashLocked()) {
    return HAL_ERROR;
  }
  std::uint32_t page = first & ~(FLASH_PAGE_SIZE - 1u);
  for (std::uint32_t n = 0u; n < pEraseInit->NbPages; n++) {
    const HAL_StatusTypeDef status = FlashErasePage(page);
    if (status != HAL_OK) {
      *PageError = page;
      return status;
    }
    page += FLASH_PAGE_SIZE;
  }
  return HAL_OK;
}
