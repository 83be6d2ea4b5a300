/* SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception */
@ Small programs for the emulator's tests, chosen by the word at `mode`; results go to SRAM from
@ 0x20000100: +0 SysTick count, +4 count seen while masked, +8 done, +12 handler marker, +16 and
@ +20 data.
  .syntax unified
  .cpu cortex-m0
  .thumb
  .text

  .global vectors
vectors:
  .word 0x20008000
  .word reset
  .rept 13
  .word hang
  .endr
  .word tick_flash

  .global mode
  .type mode, %object
mode:
  .word 0

  .equ RESULTS, 0x20000100
  .equ SYST, 0xE000E010
  .equ FLASH_IF, 0x40022000

  .thumb_func
  .type reset, %function
reset:
  ldr r0, =mode
  ldr r0, [r0]
  lsls r0, r0, #2
  ldr r1, =table
  ldr r1, [r1, r0]
  bx r1

  .thumb_func
hang:
  b hang

@ SysTick every 100 cycles; its interrupt is pending while PRIMASK masks it.
  .thumb_func
systick_masked:
  cpsid i
  bl start_systick
  ldr r3, =3000
1:
  subs r3, r3, #1
  bne 1b
  ldr r2, =RESULTS
  ldr r4, [r2]
  str r4, [r2, #4]
  cpsie i
  ldr r3, =3000
2:
  subs r3, r3, #1
  bne 2b
  b finish

@ The vector table copied to SRAM with another SysTick handler; r7 is the MEM_MODE to set.
  .thumb_func
remap_vectors:
  movs r7, #3
  b vectors_common
  .thumb_func
keep_vectors:
  movs r7, #0
vectors_common:
  ldr r0, =0x40021018          @ RCC APB2ENR: SYSCFG clock
  movs r1, #1
  str r1, [r0]
  ldr r0, =vectors
  ldr r1, =0x20000000
  movs r2, #0
3:
  ldr r3, [r0, r2]
  str r3, [r1, r2]
  adds r2, r2, #4
  cmp r2, #64
  bne 3b
  ldr r3, =tick_sram
  str r3, [r1, #60]
  ldr r0, =0x40010000          @ SYSCFG CFGR1
  str r7, [r0]
  bl start_systick
  ldr r2, =RESULTS
4:
  ldr r4, [r2]
  cmp r4, #3
  blo 4b
  b finish

@ One half-word programmed through the flash interface, read back once BSY has gone.
  .thumb_func
program_flash:
  bl unlock_flash
  movs r1, #1                  @ PG
  str r1, [r0, #0x10]
  ldr r2, =0x08001000
  ldr r3, =0x1234
  strh r3, [r2]
5:
  ldr r1, [r0, #0x0C]
  movs r4, #1
  tst r1, r4
  bne 5b
  ldrh r5, [r2]
  ldr r6, =RESULTS
  str r5, [r6, #16]
  b finish

@ Faults, each at a labelled instruction.
  .thumb_func
load_unmapped:
  ldr r0, =0x30000000
  .global at_load
  .thumb_func
at_load:
  ldr r1, [r0]
  b hang

  .thumb_func
divide:
  movs r1, #3
  .global at_udiv
  .thumb_func
at_udiv:
  .hword 0xFBB0, 0xF0F1        @ UDIV r0, r0, r1: not a Cortex-M0 instruction
  b hang

  .thumb_func
flash_word:
  bl unlock_flash
  movs r1, #1
  str r1, [r0, #0x10]
  ldr r2, =0x08001000
  ldr r3, =0x12345678
  .global at_flash_word
  .thumb_func
at_flash_word:
  str r3, [r2]
  b hang

  .thumb_func
flash_nopg:
  ldr r2, =0x08001000
  movs r3, #0
  .global at_flash_nopg
  .thumb_func
at_flash_nopg:
  strh r3, [r2]
  b hang

  .thumb_func
stack_unmapped:
  ldr r0, =0x30001000
  mov sp, r0
  svc #0
  b hang

  .thumb_func
svc_masked:
  cpsid i
  .global at_svc_masked
  .thumb_func
at_svc_masked:
  svc #0
  b hang

@ Code run from SRAM, rewritten, and run again: the second call must see the new code.
  .thumb_func
rewrite_sram_code:
  ldr r4, =0x20000200
  ldr r5, =0x4770                 @ bx lr
  ldr r6, =0x2001                 @ movs r0, #1
  strh r6, [r4]
  strh r5, [r4, #2]
  adds r4, r4, #1
  blx r4
  ldr r2, =RESULTS
  str r0, [r2, #16]
  subs r4, r4, #1
  ldr r6, =0x2002                 @ movs r0, #2
  strh r6, [r4]
  adds r4, r4, #1
  blx r4
  ldr r2, =RESULTS
  str r0, [r2, #20]
  b finish

  .thumb_func
start_systick:
  ldr r0, =SYST
  movs r1, #99
  str r1, [r0, #4]
  movs r1, #0
  str r1, [r0, #8]
  movs r1, #7                  @ ENABLE, TICKINT, CLKSOURCE
  str r1, [r0]
  bx lr

  .thumb_func
unlock_flash:
  ldr r0, =FLASH_IF
  ldr r1, =0x45670123
  str r1, [r0, #4]
  ldr r1, =0xCDEF89AB
  str r1, [r0, #4]
  bx lr

  .thumb_func
finish:
  ldr r2, =RESULTS
  movs r1, #1
  str r1, [r2, #8]
6:
  b 6b

  .thumb_func
tick_flash:
  movs r1, #0xF1
  b tick_common
  .thumb_func
tick_sram:
  movs r1, #0x5A
tick_common:
  ldr r0, =RESULTS
  str r1, [r0, #12]
  ldr r1, [r0]
  adds r1, r1, #1
  str r1, [r0]
  bx lr

  .align 2
table:
  .word systick_masked, remap_vectors, keep_vectors, program_flash, load_unmapped, divide, flash_word
  .word flash_nopg, stack_unmapped, svc_masked, rewrite_sram_code
  .ltorg
