/* SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception */
/* Memory map of an application started by the Kavrion bootloader on the STM32F091RC.

   Flash from 0x08002800: the 48-word vector table, then one word the image leaves out (the
   bootloader writes its signature there), then the code. SRAM from 0x200000C0: the bootloader
   copies the vector table to 0x20000000 and maps SRAM at address 0, since the Cortex-M0 always
   fetches its vectors from there. */
ENTRY(Reset_Handler)

_estack = ORIGIN(RAM) + LENGTH(RAM);    /* 0x20008000 */
/* Room kept for the stack; a larger one with -Wl,--defsym=_Min_Stack_Size=0x800. */
PROVIDE(_Min_Stack_Size = 0x400);

MEMORY
{
  /* The bootloader occupies the first 10 KB of flash. */
  FLASH (rx)  : ORIGIN = 0x08002800, LENGTH = 256K - 10K
  /* 0x20000000 to 0x200000BF receives the copy of this program's vector table. */
  RAM   (xrw) : ORIGIN = 0x200000C0, LENGTH = 32K - 0xC0
}

/* The vector table and the code are loaded as separate pieces, so that nothing of the image, not
   even filler between sections, lands on the signature word at offset 0xC0. */
PHDRS
{
  vectors PT_LOAD;
  code PT_LOAD;
  data PT_LOAD;
  ram PT_LOAD;
}

SECTIONS
{
  .isr_vector :
  {
    KEEP(*(.isr_vector))
  } >FLASH :vectors

  /* 0x080028C0 to 0x080028C3 stays out of the image: the bootloader stores the signature there
     when it programs the image, and starts nothing without it. */
  .text ORIGIN(FLASH) + 0xC4 :
  {
    *(.text) *(.text*)
    *(.glue_7) *(.glue_7t) *(.eh_frame)
    KEEP(*(.init)) KEEP(*(.fini))
    . = ALIGN(4);
  } >FLASH :code

  .rodata :
  {
    . = ALIGN(4);
    *(.rodata) *(.rodata*)
    . = ALIGN(4);
  } >FLASH

  .ARM.extab : { *(.ARM.extab* .gnu.linkonce.armextab.*) } >FLASH
  /* The unwinder of C++ compiled with exceptions finds its index between these two. */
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

  _sidata = LOADADDR(.data);

  .data :
  {
    . = ALIGN(4);
    _sdata = .;
    *(.data) *(.data*)
    . = ALIGN(4);
    _edata = .;
  } >RAM AT> FLASH :data

  .bss (NOLOAD) :
  {
    . = ALIGN(4);
    _sbss = .;
    *(.bss) *(.bss*) *(COMMON)
    . = ALIGN(4);
    _ebss = .;
  } >RAM :ram

  /* The C library's heap (malloc) grows from here towards the stack. */
  PROVIDE(end = _ebss);
  PROVIDE(_end = _ebss);

  /* Fails the link when the stack no longer fits in SRAM. */
  ._stack (NOLOAD) :
  {
    . = ALIGN(8);
    . = . + _Min_Stack_Size;
  } >RAM

  .ARM.attributes 0 : { *(.ARM.attributes) }
}

/* The images built in Kavrion's own tree also check the regions against its memory map. */
ASSERT(DEFINED(KVR_USER_AREA_BASE) ? ORIGIN(FLASH) == KVR_USER_AREA_BASE && LENGTH(FLASH) == KVR_USER_AREA_SIZE : 1,
       "FLASH must be the memory map's user area")
ASSERT(DEFINED(KVR_BOOT_DATA_BASE) ? ORIGIN(RAM) == KVR_BOOT_DATA_BASE && ORIGIN(RAM) + LENGTH(RAM) == KVR_BOOT_STACK_TOP : 1,
       "RAM must leave the memory map's vector area free and end at the top of SRAM")
ASSERT(DEFINED(KVR_USER_SIGNATURE_ADDR) ? ADDR(.text) == KVR_USER_SIGNATURE_ADDR + 4 : 1,
       "the signature word of the memory map must be the one the image leaves out")
ASSERT(ADDR(.isr_vector) == 0x08002800 && SIZEOF(.isr_vector) == 0xC0,
       "the 48-word vector table (g_pfnVectors) must open the image")
ASSERT(ADDR(.text) == 0x080028C4, "offset 0xC0 is the bootloader's signature word")
