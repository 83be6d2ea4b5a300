/* SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception */
/* The layout of a CubeMX linker script moved to 0x08002800: .text right after the vector table. */
ENTRY(Reset_Handler)
_estack = 0x20008000;
MEMORY
{
  FLASH (rx) : ORIGIN = 0x08002800, LENGTH = 246K
  RAM (rwx)  : ORIGIN = 0x200000C0, LENGTH = 32K - 0xC0
}
SECTIONS
{
  .isr_vector : { KEEP(*(.isr_vector)) } >FLASH
  .text : { *(.text*) *(.rodata*) . = ALIGN(4); } >FLASH
  .data : { *(.data*) } >RAM AT>FLASH
}
