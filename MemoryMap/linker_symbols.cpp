// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// The memory map as absolute symbols (KVR_USER_AREA_BASE, ...), for the linker scripts of the images
// built here to check their regions against. Nothing in an image refers to them, and they take no
// room in it. Compiled without LTO, which would drop the unreferenced function before its assembly
// is written.
#include "MemoryMap/boot_ident.h"
#include "MemoryMap/memory_map.h"

#define KVR_LINKER_SYMBOL(name) asm(".globl KVR_" #name "\n.set KVR_" #name ", %c0" ::"i"(name))

[[gnu::used]] static void MemoryMapSymbols() {
  KVR_LINKER_SYMBOL(FLASH_BASE);
  KVR_LINKER_SYMBOL(FLASH_SIZE);
  KVR_LINKER_SYMBOL(BOOT_AREA_BASE);
  KVR_LINKER_SYMBOL(BOOT_AREA_SIZE);
  KVR_LINKER_SYMBOL(USER_AREA_BASE);
  KVR_LINKER_SYMBOL(USER_AREA_SIZE);
  KVR_LINKER_SYMBOL(USER_VECTOR_TABLE_SIZE);
  KVR_LINKER_SYMBOL(USER_SIGNATURE_ADDR);
  KVR_LINKER_SYMBOL(SRAM_BASE);
  KVR_LINKER_SYMBOL(SRAM_SIZE);
  KVR_LINKER_SYMBOL(BOOT_DATA_BASE);
  KVR_LINKER_SYMBOL(BOOT_STACK_TOP);
  KVR_LINKER_SYMBOL(BOOT_IDENT_ADDR);
  KVR_LINKER_SYMBOL(BOOT_IDENT_SIZE);
}
