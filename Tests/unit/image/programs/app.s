/* SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception */
@ A minimal application for the image tests: a 48-word vector table, code, and initialised data
@ that the start-up code would copy from flash to SRAM.
  .syntax unified
  .cpu cortex-m0
  .thumb

  .section .isr_vector, "a", %progbits
  .global vectors
vectors:
  .word _estack
  .word Reset_Handler
  .rept 46
  .word Default_Handler
  .endr

  .text
  .global Reset_Handler
  .type Reset_Handler, %function
  .thumb_func
Reset_Handler:
  ldr r0, =counter
  ldr r1, [r0]
  adds r1, #1
  str r1, [r0]
  b Reset_Handler
  .size Reset_Handler, . - Reset_Handler

  .type Default_Handler, %function
  .thumb_func
Default_Handler:
  b Default_Handler
  .size Default_Handler, . - Default_Handler

  .data
  .global counter
  .type counter, %object
counter:
  .word 0x12345678
  .size counter, 4
