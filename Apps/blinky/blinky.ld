/* Memory map of a user program started by the Kavrion bootloader. */
ENTRY(Reset_Handler)

_estack = ORIGIN(RAM) + LENGTH(RAM);    /* 0x20008000 */
_Min_Stack_Size = 0x400;

MEMORY
{
  /* The bootloader occupies the first 10 KB of flash. */
  FLASH (rx)  : ORIGIN = 0x08002800, LENGTH = 256K - 10K
  /* 0x20000000 to 0x200000BF receives a copy of this program's vector table, mapped at address 0. */
  RAM   (xrw) : ORIGIN = 0x200000C0, LENGTH = 32K - 0xC0
}

/* The vector table and the code are loaded as separate pieces, so that nothing of the image, not
   even filler, lands on the signature word at offset 0xC0. */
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

  /* The word at 0x080028C0 stays out of the image: the bootloader stores its signature checksum
     there when it programs the image. */
  .text ORIGIN(FLASH) + 0xC4 :
  {
    . = ALIGN(4);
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
  .ARM : { *(.ARM.exidx*) } >FLASH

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

  /* Fails the link when the stack no longer fits in SRAM. */
  ._stack (NOLOAD) :
  {
    . = ALIGN(8);
    . = . + _Min_Stack_Size;
  } >RAM

  .ARM.attributes 0 : { *(.ARM.attributes) }
}

ASSERT(ADDR(.isr_vector) == 0x08002800 && SIZEOF(.isr_vector) == 0xC0, "the 48-word vector table must open the image")
ASSERT(ADDR(.text) == 0x080028C4, "offset 0xC0 is the bootloader's signature word")
