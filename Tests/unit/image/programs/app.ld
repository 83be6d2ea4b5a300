/* SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception */
/* The layout the bootloader wants: the vector table at 0x08002800, the word after it left out. */
ENTRY(Reset_Handler)
_estack = 0x20008000;
MEMORY
{
  FLASH (rx) : ORIGIN = 0x08002800, LENGTH = 246K
  RAM (rwx)  : ORIGIN = 0x200000C0, LENGTH = 32K - 0xC0
}
PHDRS { vectors PT_LOAD; code PT_LOAD; data PT_LOAD; }
SECTIONS
{
  .isr_vector : { KEEP(*(.isr_vector)) } >FLASH :vectors
  .text ORIGIN(FLASH) + 0xC4 : { *(.text*) *(.rodata*) . = ALIGN(4); } >FLASH :code
  .data : { *(.data*) } >RAM AT>FLASH :data
}
