// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// Which addresses the core can read without a bus fault and without side effects (RM0091's memory
// map). Peripheral space is left out: reading a register may clear a flag or pop a FIFO.
#include "boot.h"

#include "MemoryMap/memory_map.h"

namespace {
struct tCpuReadableRegion {
  kvr_addr base;
  kvr_int32u size;
};

constexpr kvr_int32u kFlashSize = BOOT_NVM_SIZE_KB * 1024u;
ASSERT_CT(kFlashSize <= FLASH_SIZE);
// The system memory runs on into the option bytes, so the two are one range.
ASSERT_CT(SYSTEM_MEMORY_BASE + SYSTEM_MEMORY_SIZE == OPTION_BYTES_BASE);

constexpr tCpuReadableRegion cpuReadableRegions[] = {
    {0x00000000u, kFlashSize},  // boot alias: the main flash while the bootloader runs
    {FLASH_BASE, kFlashSize},
    {SYSTEM_MEMORY_BASE, SYSTEM_MEMORY_SIZE + OPTION_BYTES_SIZE},
    {SRAM_BASE, SRAM_SIZE},
};
}  // namespace

kvr_bool CpuIsReadableRange(kvr_addr addr, kvr_int32u len) {
  if (len == 0u) return KVR_TRUE;  // nothing is read
  // A range that wraps the address space cannot lie inside one region.
  for (const tCpuReadableRegion& region : cpuReadableRegions) {
    if (addr >= region.base && addr - region.base < region.size && len <= region.size - (addr - region.base)) {
      return KVR_TRUE;
    }
  }
  return KVR_FALSE;
}
