// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// Flash driver of the STM32F091RC: the user program area's layout, block-buffered writing, sector
// erase and the signature checksum. The NVM interface is its only caller.
#ifndef KVR_FLASH_H
#define KVR_FLASH_H

void FlashInit(void);
void FlashReinit(void);
kvr_bool FlashWrite(kvr_addr addr, kvr_int32u len, kvr_int8u* data);
kvr_bool FlashErase(kvr_addr addr, kvr_int32u len);
void FlashWriteChecksum(void);
kvr_bool FlashVerifyChecksum(void);
kvr_bool FlashDone(void);
kvr_addr FlashGetUserProgBaseAddress(void);

#endif
