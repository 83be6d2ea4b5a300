/* SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception */
/* Start-up in the shape a CubeMX project has: a 47-word vector table (the bootloader's own size),
   the stack pointer set from _estack, .data copied, .bss cleared, the C library's initialisers run,
   then main. */
  .syntax unified
  .cpu cortex-m0
  .thumb

  .section .text.Reset_Handler, "ax", %progbits
  .global Reset_Handler
  .type Reset_Handler, %function
Reset_Handler:
  ldr r0, =_estack
  mov sp, r0
  ldr r0, =_sdata
  ldr r1, =_edata
  ldr r2, =_sidata
  b 2f
1:
  ldr r3, [r2]
  str r3, [r0]
  adds r0, r0, #4
  adds r2, r2, #4
2:
  cmp r0, r1
  bcc 1b
  ldr r0, =_sbss
  ldr r1, =_ebss
  movs r2, #0
  b 4f
3:
  str r2, [r0]
  adds r0, r0, #4
4:
  cmp r0, r1
  bcc 3b
  bl __libc_init_array
  bl main
5:
  b 5b
  .size Reset_Handler, . - Reset_Handler

  .section .text.Default_Handler, "ax", %progbits
  .global Default_Handler
  .type Default_Handler, %function
Default_Handler:
  b Default_Handler
  .size Default_Handler, . - Default_Handler

  .section .isr_vector, "a", %progbits
  .global g_pfnVectors
  .type g_pfnVectors, %object
g_pfnVectors:
  .word _estack
  .word Reset_Handler
  .word Default_Handler         /* NMI */
  .word Default_Handler         /* HardFault */
  .rept 7
  .word 0
  .endr
  .word Default_Handler         /* SVCall */
  .word 0
  .word 0
  .word Default_Handler         /* PendSV */
  .word SysTick_Handler
  .rept 31
  .word Default_Handler         /* IRQ 0 to 30 */
  .endr
  .size g_pfnVectors, . - g_pfnVectors
