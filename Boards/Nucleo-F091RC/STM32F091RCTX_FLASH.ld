/* SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception */
/* Memory map of the bootloader on the STM32F091RC. */
ENTRY(Reset_Handler)

_estack = ORIGIN(RAM) + LENGTH(RAM);    /* 0x20008000 */
_Min_Stack_Size = 0x400;

MEMORY
{
  /* The user program starts at 0x08002800; the bootloader must end below it. */
  FLASH (rx)  : ORIGIN = 0x08000000, LENGTH = 10K
  /* 0x20000000 to 0x200000BF receives the user program's vector table before the hand-over. */
  RAM   (xrw) : ORIGIN = 0x200000C0, LENGTH = 32K - 0xC0
}

SECTIONS
{
  .isr_vector :
  {
    . = ALIGN(4);
    KEEP(*(.isr_vector))
    . = ALIGN(4);
  } >FLASH

  /* The identification record (MemoryMap/boot_ident.h): at a fixed place, for hosts to read. */
  .kvr_ident ORIGIN(FLASH) + 0xC0 :
  {
    KEEP(*(.kvr_ident))
  } >FLASH

  .text :
  {
    . = ALIGN(4);
    *(.text) *(.text*)
    *(.glue_7) *(.glue_7t) *(.eh_frame)
    KEEP(*(.init)) KEEP(*(.fini))
    . = ALIGN(4);
    _etext = .;
  } >FLASH

  .rodata :
  {
    . = ALIGN(4);
    *(.rodata) *(.rodata*)
    . = ALIGN(4);
  } >FLASH

  .ARM.extab : { *(.ARM.extab* .gnu.linkonce.armextab.*) } >FLASH
  .ARM : { __exidx_start = .; *(.ARM.exidx*) __exidx_end = .; } >FLASH

  .preinit_array :
  {
    PROVIDE_HIDDEN(__preinit_array_start = .);
    KEEP(*(.preinit_array*))
    PROVIDE_HIDDEN(__preinit_array_end = .);
  } >FLASH
  .init_array :
  {
    PROVIDE_HIDDEN(__init_array_start = .);
    KEEP(*(SORT(.init_array.*)))
    KEEP(*(.init_array*))
    PROVIDE_HIDDEN(__init_array_end = .);
  } >FLASH
  .fini_array :
  {
    PROVIDE_HIDDEN(__fini_array_start = .);
    KEEP(*(SORT(.fini_array.*)))
    KEEP(*(.fini_array*))
    PROVIDE_HIDDEN(__fini_array_end = .);
  } >FLASH

  _sidata = LOADADDR(.data);

  .data :
  {
    . = ALIGN(4);
    _sdata = .;
    *(.data) *(.data*)
    . = ALIGN(4);
    _edata = .;
  } >RAM AT> FLASH

  .bss (NOLOAD) :
  {
    . = ALIGN(4);
    _sbss = .;
    __bss_start__ = _sbss;
    *(.bss) *(.bss*) *(COMMON)
    . = ALIGN(4);
    _ebss = .;
    __bss_end__ = _ebss;
  } >RAM

  /* Fails the link when the stack's minimum no longer fits in SRAM. Nothing allocates at run time,
     so there is no heap. */
  ._user_stack (NOLOAD) :
  {
    . = ALIGN(8);
    . = . + _Min_Stack_Size;
    . = ALIGN(8);
  } >RAM

  .ARM.attributes 0 : { *(.ARM.attributes) }
}

/* The regions against the memory map (MemoryMap/memory_map.h, whose constants come in as KVR_ symbols). */
ASSERT(ORIGIN(FLASH) == KVR_BOOT_AREA_BASE && LENGTH(FLASH) == KVR_BOOT_AREA_SIZE,
       "FLASH must be the memory map's bootloader area")
ASSERT(ORIGIN(RAM) == KVR_BOOT_DATA_BASE && ORIGIN(RAM) + LENGTH(RAM) == KVR_BOOT_STACK_TOP,
       "RAM must run from the memory map's bootloader data to its stack top")
ASSERT(ADDR(.isr_vector) == KVR_BOOT_AREA_BASE && SIZEOF(.isr_vector) == 0xBC, "the 47-word vector table must open the flash")
ASSERT(ADDR(.kvr_ident) == KVR_BOOT_IDENT_ADDR && SIZEOF(.kvr_ident) == KVR_BOOT_IDENT_SIZE,
       "the identification record must stand where the memory map says")
ASSERT(_sdata >= KVR_BOOT_DATA_BASE, "bootloader data below the memory map's data area")
ASSERT(_estack == KVR_BOOT_STACK_TOP, "stack top must be the end of SRAM")
ASSERT(__preinit_array_end == __init_array_start, "the start-up runs both initialiser lists as one")
