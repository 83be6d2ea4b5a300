// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// Flash driver of the STM32F091RC. Writes collect in two 512-byte buffers: the boot block (the
// first block of the user program, with its vector table and signature word) is held back until
// the end of a programming sequence, any other block is programmed when the writes move on.
// A buffer always mirrors the flash of its block, with the bytes written since it was last
// programmed merged in; only those pending bytes make it worth programming.
//
// The signature holds only over an image that a sequence completed: the first change to the user
// area since the last completed sequence zeroes it, and the end of the next one signs the vector
// table as it then stands. So a cut at any point, of a whole update, a partial one or a lone erase,
// leaves either the image as it was or one that does not start.
#include "boot.h"
#include "byte_order.h"
#include "flash.h"
#include "flash_hal.h"
#include "mmio.h"
#include "MemoryMap/memory_map.h"

namespace {

struct tFlashSector {
  kvr_addr sector_start;
  kvr_int32u sector_size;
  kvr_int8u sector_num;
};

constexpr kvr_addr FLASH_INVALID_ADDRESS = 0xffffffffu;
constexpr kvr_int16u FLASH_WRITE_BLOCK_SIZE = 512u;
constexpr kvr_int16u FLASH_WORDS_PER_BLOCK = FLASH_WRITE_BLOCK_SIZE / 4u;
constexpr kvr_int32u FLASH_ERASE_BLOCK_SIZE = 0x800u;
constexpr kvr_int32u BOOT_FLASH_VECTOR_TABLE_CS_OFFSET = 0xC0u;
// The seven words at the head of the vector table that the signature covers, before the checksum.
constexpr kvr_int8u FLASH_CS_VECTOR_WORDS = 7u;

// The user program area: the 2 KB pages up to 0x08007FFF one sector each, then 32 KB sectors.
// The bootloader's own pages (sectors 0 to 4) have no row, so nothing here can reach them.
constexpr tFlashSector flashLayout[] = {
    {0x08002800u, 0x800u, 5u},   {0x08003000u, 0x800u, 6u},   {0x08003800u, 0x800u, 7u},   {0x08004000u, 0x800u, 8u},
    {0x08004800u, 0x800u, 9u},   {0x08005000u, 0x800u, 10u},  {0x08005800u, 0x800u, 11u},  {0x08006000u, 0x800u, 12u},
    {0x08006800u, 0x800u, 13u},  {0x08007000u, 0x800u, 14u},  {0x08007800u, 0x800u, 15u},  {0x08008000u, 0x8000u, 16u},
    {0x08010000u, 0x8000u, 17u}, {0x08018000u, 0x8000u, 18u}, {0x08020000u, 0x8000u, 19u}, {0x08028000u, 0x8000u, 20u},
    {0x08030000u, 0x8000u, 21u}, {0x08038000u, 0x8000u, 22u},
};
constexpr kvr_int8u FLASH_TOTAL_SECTORS = sizeof(flashLayout) / sizeof(flashLayout[0]);
constexpr tFlashSector FLASH_LAST_SECTOR = flashLayout[FLASH_TOTAL_SECTORS - 1u];
constexpr kvr_addr FLASH_END_ADDRESS = FLASH_LAST_SECTOR.sector_start + FLASH_LAST_SECTOR.sector_size - 1u;

constexpr bool FlashLayoutIsSound(void) {
  for (kvr_int8u i = 1u; i < FLASH_TOTAL_SECTORS; i++) {
    const tFlashSector& prev = flashLayout[i - 1u];
    if (flashLayout[i].sector_start != prev.sector_start + prev.sector_size) return false;
    if (flashLayout[i].sector_num != prev.sector_num + 1u) return false;
    if (flashLayout[i].sector_size % FLASH_ERASE_BLOCK_SIZE != 0u) return false;
  }
  return flashLayout[0].sector_start % FLASH_WRITE_BLOCK_SIZE == 0u;
}
ASSERT_CT(FlashLayoutIsSound());
ASSERT_CT(FLASH_END_ADDRESS == 0x08000000u + BOOT_NVM_SIZE_KB * 1024u - 1u);
ASSERT_CT(BOOT_FLASH_VECTOR_TABLE_CS_OFFSET + 4u <= FLASH_WRITE_BLOCK_SIZE);
// The boot block's page is rewritten as one sector of its own.
ASSERT_CT(flashLayout[0].sector_size == FLASH_ERASE_BLOCK_SIZE);
// The layout covers the user area of the memory map exactly, the signature word where it says.
ASSERT_CT(flashLayout[0].sector_start == USER_AREA_BASE && FLASH_END_ADDRESS == USER_AREA_BASE + USER_AREA_SIZE - 1u);
ASSERT_CT(USER_AREA_BASE + BOOT_FLASH_VECTOR_TABLE_CS_OFFSET == USER_SIGNATURE_ADDR);

constexpr kvr_int16u FLASH_PENDING_WORDS = FLASH_WRITE_BLOCK_SIZE / 32u;

struct tFlashBlockInfo {
  kvr_addr base_addr;
  // One bit per byte of data: written and acknowledged, not yet programmed. Ahead of data, within
  // reach of a load's immediate offset.
  kvr_int32u pending[FLASH_PENDING_WORDS];
  kvr_int8u data[FLASH_WRITE_BLOCK_SIZE];
};

tFlashBlockInfo blockInfo;
tFlashBlockInfo bootBlockInfo;
// The rest of the boot block's page, held while the page is erased to take a new signature.
tFlashBlockInfo bootPageInfo[FLASH_ERASE_BLOCK_SIZE / FLASH_WRITE_BLOCK_SIZE - 1u];
// Set from the first change to the user area after a completed sequence (or since reset) until the
// next sequence completes: the signature is zeroed then, and the sequence's end signs again.
kvr_bool flashChanged;
// Set when a new connection found acknowledged bytes that it could not program (the boot block
// can only go to flash with its signature, and that would sign an incomplete image). Until an
// erase of the boot block starts the image afresh, the boot block is not programmed.
kvr_bool flashImageIncomplete;

kvr_bool FlashIsPending(const tFlashBlockInfo* block, kvr_int16u offset) {
  return (block->pending[offset / 32u] & (1u << (offset % 32u))) != 0u ? KVR_TRUE : KVR_FALSE;
}

kvr_bool FlashHasPending(const tFlashBlockInfo* block) {
  if (block->base_addr == FLASH_INVALID_ADDRESS) return KVR_FALSE;
  for (kvr_int16u i = 0u; i < FLASH_PENDING_WORDS; i++) {
    if (block->pending[i] != 0u) return KVR_TRUE;
  }
  return KVR_FALSE;
}

// Marks count bytes from offset on as pending, a word of bits at a time.
void FlashMarkPending(tFlashBlockInfo* block, kvr_int32u offset, kvr_int32u count) {
  while (count > 0u) {
    const kvr_int32u bit = offset % 32u;
    const kvr_int32u bits = count < 32u - bit ? count : 32u - bit;
    block->pending[offset / 32u] |= (0xFFFFFFFFu >> (32u - bits)) << bit;
    offset += bits;
    count -= bits;
  }
}

void FlashClearPending(tFlashBlockInfo* block) {
  for (kvr_int16u i = 0u; i < FLASH_PENDING_WORDS; i++) block->pending[i] = 0u;
}

// The layout is one run of sectors (FlashLayoutIsSound), so an address lies in a sector exactly when
// it lies between the run's ends: the writes, on the hot path, need no search.
bool FlashInLayout(kvr_addr address) {
  return address - flashLayout[0].sector_start <= FLASH_END_ADDRESS - flashLayout[0].sector_start;
}

// The layout row that holds an address, or null outside the layout.
const tFlashSector* FlashGetSector(kvr_addr address) {
  for (const tFlashSector& row : flashLayout) {
    CopService();
    if (address - row.sector_start < row.sector_size) return &row;
  }
  return KVR_NULL;
}

// Zeroes a signature that holds before the first change since the last completed sequence; the
// flash is unlocked. Zero programs over any cell and only clears bits, so a cut part way leaves
// the word as it was (and nothing else changed yet) or one that no longer balances the table.
kvr_bool FlashUnsign(void) {
  if (flashChanged == KVR_TRUE) return KVR_TRUE;
  if (FlashVerifyChecksum() == KVR_TRUE) {
    (void)HAL_FLASH_Program(FLASH_TYPEPROGRAM_WORD, USER_SIGNATURE_ADDR, 0u);
    if (MmioRead32(USER_SIGNATURE_ADDR) != 0u) return KVR_FALSE;
    // The boot block's buffer keeps mirroring the flash.
    if (bootBlockInfo.base_addr != FLASH_INVALID_ADDRESS) {
      for (kvr_int16u i = BOOT_FLASH_VECTOR_TABLE_CS_OFFSET; i < BOOT_FLASH_VECTOR_TABLE_CS_OFFSET + 4u; i++) {
        if (FlashIsPending(&bootBlockInfo, i) == KVR_FALSE) bootBlockInfo.data[i] = 0u;
      }
    }
  }
  flashChanged = KVR_TRUE;
  return KVR_TRUE;
}

kvr_bool FlashProgramWord(const tFlashBlockInfo* block, kvr_int16u word_cnt) {
  const kvr_addr prog_addr = block->base_addr + 4u * word_cnt;
  const kvr_int32u prog_data = LoadLe32(&block->data[4u * word_cnt]);
  CopService();
  const kvr_int32u held = MmioRead32(prog_addr);
  // A half-word already programmed with its value is left alone, as the flash would refuse it: so a
  // block whose first part a new connection programmed can be completed, and bytes a host sends
  // again are accepted again. The others go in one call, the lower first.
  const auto kept = [&](unsigned shift) {
    const auto want = static_cast<kvr_int16u>(prog_data >> shift);
    return want != 0xFFFFu && static_cast<kvr_int16u>(held >> shift) == want;
  };
  const bool low_kept = kept(0u), high_kept = kept(16u);
  if (!(low_kept && high_kept) &&
      HAL_FLASH_Program(low_kept || high_kept ? FLASH_TYPEPROGRAM_HALFWORD : FLASH_TYPEPROGRAM_WORD,
                        static_cast<std::uint32_t>(prog_addr + (low_kept ? 2u : 0u)),
                        low_kept ? prog_data >> 16u : prog_data) != HAL_OK) {
    return KVR_FALSE;
  }
  // The interface does not check what the cells took.
  return MmioRead32(prog_addr) == prog_data ? KVR_TRUE : KVR_FALSE;
}

// The order of the boot block's words: first those the signature does not cover, then the seven
// it covers, the signature word last. Until the signature word is in, the check fails; and should
// the erased word already be the right one, the check holds only once the rest is in.
kvr_int16u FlashBootBlockWord(kvr_int16u n) {
  constexpr kvr_int16u cs_word = BOOT_FLASH_VECTOR_TABLE_CS_OFFSET / 4u;
  constexpr kvr_int16u others = FLASH_WORDS_PER_BLOCK - FLASH_CS_VECTOR_WORDS - 1u;
  if (n < others) {
    const kvr_int16u word = n + FLASH_CS_VECTOR_WORDS;
    return word >= cs_word ? word + 1u : word;
  }
  return n < FLASH_WORDS_PER_BLOCK - 1u ? n - others : cs_word;
}

// Programs all 128 words of the block, the boot block's in the order above.
kvr_bool FlashWriteBlock(tFlashBlockInfo* block) {
  if (!FlashInLayout(block->base_addr)) return KVR_FALSE;
  const bool boot_block = block->base_addr == FlashGetUserProgBaseAddress();
  HAL_FLASH_Unlock();
  kvr_bool result = FlashUnsign();
  for (kvr_int16u n = 0u; n < FLASH_WORDS_PER_BLOCK && result == KVR_TRUE; n++) {
    result = FlashProgramWord(block, boot_block ? FlashBootBlockWord(n) : n);
  }
  HAL_FLASH_Lock();
  if (result == KVR_TRUE) FlashClearPending(block);
  return result;
}

// Programs the buffer only when it holds bytes that flash does not have yet: programming a block
// twice would fail on its programmed cells, and an erased block would get the old bytes back.
kvr_bool FlashWritePending(tFlashBlockInfo* block) {
  if (FlashHasPending(block) == KVR_FALSE) return KVR_TRUE;
  return FlashWriteBlock(block);
}

kvr_bool FlashInitBlock(tFlashBlockInfo* block, kvr_addr address) {
  if (block->base_addr == address) return KVR_TRUE;
  block->base_addr = address;
  FlashClearPending(block);
  // A word at a time, with one service point: the block is in the buffer within some 60 us.
  CopService();
  for (kvr_int16u i = 0u; i < FLASH_WORDS_PER_BLOCK; i++) StoreLe32(&block->data[4u * i], MmioRead32(address + 4u * i));
  return KVR_TRUE;
}

// After an erase the buffer takes the flash's new content again, except for its pending bytes.
void FlashReloadBlock(tFlashBlockInfo* block) {
  if (block->base_addr == FLASH_INVALID_ADDRESS) return;
  for (kvr_int16u i = 0u; i < FLASH_WRITE_BLOCK_SIZE; i++) {
    CopService();
    if (FlashIsPending(block, i) == KVR_FALSE) block->data[i] = MmioRead8(block->base_addr + i);
  }
}

void FlashEmptyBuffers(void) {
  blockInfo.base_addr = FLASH_INVALID_ADDRESS;
  bootBlockInfo.base_addr = FLASH_INVALID_ADDRESS;
}

// No switch leads into the boot block: it is the lowest block, and writes only move upwards.
tFlashBlockInfo* FlashSwitchBlock(tFlashBlockInfo* block, kvr_addr base_addr) {
  tFlashBlockInfo* target = block;
  if (block == &bootBlockInfo) {
    // The write runs on past the boot block. The general buffer may still hold another block
    // whose bytes are not in flash yet: they are programmed before the buffer is reused.
    if (blockInfo.base_addr != base_addr && FlashWritePending(&blockInfo) == KVR_FALSE) return KVR_NULL;
    target = &blockInfo;
  } else if (FlashWritePending(block) == KVR_FALSE) {
    return KVR_NULL;
  }
  FlashInitBlock(target, base_addr);
  return target;
}

kvr_bool FlashAddToBlock(tFlashBlockInfo* block, kvr_addr address, const kvr_int8u* data, kvr_int32u len) {
  kvr_addr current_base_addr = address & ~static_cast<kvr_addr>(FLASH_WRITE_BLOCK_SIZE - 1u);
  if (block->base_addr == FLASH_INVALID_ADDRESS) FlashInitBlock(block, current_base_addr);
  if (block->base_addr != current_base_addr) {
    block = FlashSwitchBlock(block, current_base_addr);
    if (block == KVR_NULL) return KVR_FALSE;
  }
  auto offset = static_cast<kvr_int32u>(address - block->base_addr);
  // The bytes go in by the piece that falls into one block, with a service point for each: a
  // whole block's bytes are merged within some 0.2 ms.
  for (;;) {
    CopService();
    const kvr_int32u piece = len < FLASH_WRITE_BLOCK_SIZE - offset ? len : FLASH_WRITE_BLOCK_SIZE - offset;
    for (kvr_int32u i = 0u; i < piece; i++) block->data[offset + i] = data[i];
    FlashMarkPending(block, offset, piece);
    len -= piece;
    if (len == 0u) return KVR_TRUE;
    data += piece;
    current_base_addr += FLASH_WRITE_BLOCK_SIZE;
    block = FlashSwitchBlock(block, current_base_addr);
    if (block == KVR_NULL) return KVR_FALSE;
    offset = 0u;
  }
}

// Whether the flash from start up to end holds nothing, so that erasing it changes no image.
bool FlashIsErased(kvr_addr start, kvr_addr end) {
  for (kvr_addr a = start; a < end; a += 4u) {
    if (a % FLASH_ERASE_BLOCK_SIZE == 0u) CopService();
    if (MmioRead32(a) != 0xFFFFFFFFu) return false;
  }
  return true;
}

// Erases the pages of the rows first to last (last not before first), in ascending order.
kvr_bool FlashEraseSectors(const tFlashSector* first, const tFlashSector* last) {
  kvr_int32u pageError = 0u;
  kvr_bool result = KVR_TRUE;
  const kvr_addr start_addr = first->sector_start;
  const kvr_addr end_addr = last->sector_start + last->sector_size - 1u;
  const kvr_int16u nr_of_blocks = static_cast<kvr_int16u>((end_addr - start_addr + 1u) / FLASH_ERASE_BLOCK_SIZE);
  FLASH_EraseInitTypeDef eraseInitStruct = {FLASH_TYPEERASE_PAGES, static_cast<std::uint32_t>(start_addr), 1u};
  HAL_FLASH_Unlock();
  // An erase cut short can leave the vector table and the signature word whole beside half-erased
  // code, whichever page it erases. Pages that hold nothing change no signed image (and are looked
  // at only while there is one).
  if (flashChanged == KVR_TRUE || FlashVerifyChecksum() == KVR_FALSE || !FlashIsErased(start_addr, end_addr + 1u)) {
    result = FlashUnsign();
  }
  for (kvr_int16u block_cnt = 0u; block_cnt < nr_of_blocks && result == KVR_TRUE; block_cnt++) {
    CopService();
    if (HAL_FLASHEx_Erase(&eraseInitStruct, &pageError) != HAL_OK) {
      result = KVR_FALSE;
      break;
    }
    eraseInitStruct.PageAddress += FLASH_ERASE_BLOCK_SIZE;
  }
  HAL_FLASH_Lock();
  // Also after a failure: the pages before it are erased.
  FlashReloadBlock(&blockInfo);
  FlashReloadBlock(&bootBlockInfo);
  return result;
}

// The signature word cannot take a new value over the zero it was given, so the boot block's page
// is erased and programmed again: the rest of the page first, the boot block last, its signature
// word at the very end. A cut on the way leaves a page that fails the check.
kvr_bool FlashRewriteBootPage(void) {
  kvr_addr block_addr = FlashGetUserProgBaseAddress();
  for (tFlashBlockInfo& block : bootPageInfo) {
    block_addr += FLASH_WRITE_BLOCK_SIZE;
    block.base_addr = FLASH_INVALID_ADDRESS;
    FlashInitBlock(&block, block_addr);
  }
  // The erase leaves a buffer only its pending bytes: all of the boot block is to be programmed.
  FlashMarkPending(&bootBlockInfo, 0u, FLASH_WRITE_BLOCK_SIZE);
  if (FlashEraseSectors(&flashLayout[0], &flashLayout[0]) == KVR_FALSE) return KVR_FALSE;
  kvr_bool result = KVR_TRUE;
  for (tFlashBlockInfo& block : bootPageInfo) {
    if (result == KVR_TRUE) result = FlashWriteBlock(&block);
  }
  if (result == KVR_TRUE) result = FlashWriteBlock(&bootBlockInfo);
  // The general buffer may hold a block of this page, which the erase took from it.
  FlashReloadBlock(&blockInfo);
  return result;
}

// Whether the signature word in flash can take the value in the boot block's buffer: each half-word
// erased, or already holding it.
bool FlashSignatureWordTakes(void) {
  const kvr_int32u held = MmioRead32(USER_SIGNATURE_ADDR);
  const kvr_int32u want = LoadLe32(&bootBlockInfo.data[BOOT_FLASH_VECTOR_TABLE_CS_OFFSET]);
  for (unsigned shift = 0u; shift < 32u; shift += 16u) {
    const auto h = static_cast<kvr_int16u>(held >> shift);
    if (h != 0xFFFFu && h != static_cast<kvr_int16u>(want >> shift)) return false;
  }
  return true;
}

// Programs the boot block's pending bytes, after the signature in flash is zeroed if this is the
// run's first change to the user area.
kvr_bool FlashWriteBootBlock(void) {
  HAL_FLASH_Unlock();
  const kvr_bool unsigned_ = FlashUnsign();
  HAL_FLASH_Lock();
  if (unsigned_ == KVR_FALSE) return KVR_FALSE;
  return FlashSignatureWordTakes() ? FlashWriteBlock(&bootBlockInfo) : FlashRewriteBootPage();
}

}  // namespace

void FlashInit(void) {
  FlashEmptyBuffers();
  flashImageIncomplete = KVR_FALSE;
  flashChanged = KVR_FALSE;
}

// A new connection starts with empty buffers, but what a previous one had acknowledged is not
// lost: the general block is programmed. The boot block cannot be, so its loss is remembered.
void FlashReinit(void) {
  if (FlashWritePending(&blockInfo) == KVR_FALSE || FlashHasPending(&bootBlockInfo) == KVR_TRUE) {
    flashImageIncomplete = KVR_TRUE;
  }
  FlashEmptyBuffers();
}

kvr_bool FlashWrite(kvr_addr addr, kvr_int32u len, kvr_int8u* data) {
  // Refuses a start outside the layout, a length of 0 and a range past the end, the last without
  // computing addr + len, which could wrap.
  if (!FlashInLayout(addr)) return KVR_FALSE;
  if (static_cast<kvr_int32u>(len - 1u) > static_cast<kvr_int32u>(FLASH_END_ADDRESS - addr)) return KVR_FALSE;
  const kvr_addr base_addr = addr & ~static_cast<kvr_addr>(FLASH_WRITE_BLOCK_SIZE - 1u);
  if (base_addr == FlashGetUserProgBaseAddress()) return FlashAddToBlock(&bootBlockInfo, addr, data, len);
  return FlashAddToBlock(&blockInfo, addr, data, len);
}

kvr_bool FlashErase(kvr_addr addr, kvr_int32u len) {
  if (static_cast<kvr_int32u>(len - 1u) > static_cast<kvr_int32u>(FLASH_END_ADDRESS - addr)) return KVR_FALSE;
  const tFlashSector* first = FlashGetSector(addr);
  const tFlashSector* last = FlashGetSector(addr + len - 1u);
  if (first == KVR_NULL || last == KVR_NULL) return KVR_FALSE;
  const kvr_bool result = FlashEraseSectors(first, last);
  if (result == KVR_TRUE && first == &flashLayout[0]) flashImageIncomplete = KVR_FALSE;
  return result;
}

// Signs the vector table as the sequence leaves it, into the boot block's buffer, when the sequence
// changed anything: a boot block written now, or a user area changed since the last completed
// sequence. An untouched image keeps its signature, and an erased table must not look valid.
void FlashWriteChecksum(void) {
  if (flashChanged == KVR_FALSE && FlashHasPending(&bootBlockInfo) == KVR_FALSE &&
      FlashHasPending(&blockInfo) == KVR_FALSE) {
    return;
  }
  FlashInitBlock(&bootBlockInfo, FlashGetUserProgBaseAddress());
  kvr_int32u signature_checksum = 0u;
  bool erased = true;
  for (kvr_int8u i = 0u; i < FLASH_CS_VECTOR_WORDS; i++) {
    const kvr_int32u vector = LoadLe32(&bootBlockInfo.data[4u * i]);
    erased = erased && vector == 0xFFFFFFFFu;
    signature_checksum += vector;
  }
  if (erased) return;
  StoreLe32(&bootBlockInfo.data[BOOT_FLASH_VECTOR_TABLE_CS_OFFSET], ~signature_checksum + 1u);
  FlashMarkPending(&bootBlockInfo, BOOT_FLASH_VECTOR_TABLE_CS_OFFSET, 4u);
}

kvr_bool FlashVerifyChecksum(void) {
  const kvr_addr base = FlashGetUserProgBaseAddress();
  kvr_int32u signature_checksum = 0u;
  for (kvr_int8u i = 0u; i < FLASH_CS_VECTOR_WORDS; i++) signature_checksum += MmioRead32(base + 4u * i);
  signature_checksum += MmioRead32(base + BOOT_FLASH_VECTOR_TABLE_CS_OFFSET);
  return signature_checksum == 0u ? KVR_TRUE : KVR_FALSE;
}

// The general buffer goes first and the boot block last, so that the signature becomes valid only
// once every other byte of the sequence is in flash. A failure stops before the boot block, and so
// does an image that lost acknowledged bytes.
kvr_bool FlashDone(void) {
  if (FlashWritePending(&blockInfo) == KVR_FALSE) return KVR_FALSE;
  if (flashImageIncomplete == KVR_TRUE) return KVR_FALSE;
  if (FlashHasPending(&bootBlockInfo) == KVR_TRUE && FlashWriteBootBlock() == KVR_FALSE) return KVR_FALSE;
  flashChanged = KVR_FALSE;
  return KVR_TRUE;
}

kvr_addr FlashGetUserProgBaseAddress(void) { return flashLayout[0].sector_start; }
