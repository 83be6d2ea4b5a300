// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// The NVM interface of the STM32F0 port: with no NVM hooks configured, each operation is the flash
// driver's operation of the same role.
#include "boot.h"
#include "flash.h"

void NvmInit(void) { FlashInit(); }

void NvmReinit(void) { FlashReinit(); }

kvr_bool NvmWrite(kvr_addr addr, kvr_int32u len, kvr_int8u* data) { return FlashWrite(addr, len, data); }

kvr_bool NvmErase(kvr_addr addr, kvr_int32u len) { return FlashErase(addr, len); }

kvr_bool NvmVerifyChecksum(void) { return FlashVerifyChecksum(); }

kvr_addr NvmGetUserProgBaseAddress(void) { return FlashGetUserProgBaseAddress(); }

// The checksum goes into the boot block buffer before anything is programmed.
kvr_bool NvmDone(void) {
  FlashWriteChecksum();
  return FlashDone();
}
