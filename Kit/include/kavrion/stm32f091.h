// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
/* The STM32F091RC registers that Kavrion's sample applications use, for C and C++ alike: absolute
   addresses and bit positions from the reference manual (RM0091), with a KVR_ prefix so that they
   never clash with the device headers a CubeMX project brings along. Anything more is in those
   headers; this is enough for a greeting, a blinking LED and the update listener's links. */
#ifndef KAVRION_STM32F091_H
#define KAVRION_STM32F091_H

#include <stdint.h>

/* A 32-bit register at an absolute address, read and written as a plain lvalue. */
#define KVR_REG(addr) (*(volatile uint32_t*)(uintptr_t)(addr))

/* Reset and clock control. */
#define KVR_RCC_BASE 0x40021000u
#define KVR_RCC_AHBENR KVR_REG(KVR_RCC_BASE + 0x14u)
#define KVR_RCC_APB1ENR KVR_REG(KVR_RCC_BASE + 0x1Cu)
#define KVR_RCC_AHBENR_GPIOAEN (1u << 17)
#define KVR_RCC_AHBENR_GPIOBEN (1u << 18)
#define KVR_RCC_AHBENR_GPIOCEN (1u << 19)
#define KVR_RCC_APB1ENR_USART2EN (1u << 17)
#define KVR_RCC_APB1ENR_CANEN (1u << 25)

/* General-purpose I/O: port x's registers (x = A, B, C). */
#define KVR_GPIOA_BASE 0x48000000u
#define KVR_GPIOB_BASE 0x48000400u
#define KVR_GPIOC_BASE 0x48000800u
#define KVR_GPIO_MODER(port) KVR_REG((port) + 0x00u)
#define KVR_GPIO_IDR(port) KVR_REG((port) + 0x10u)
#define KVR_GPIO_BSRR(port) KVR_REG((port) + 0x18u)
#define KVR_GPIO_AFRL(port) KVR_REG((port) + 0x20u)
#define KVR_GPIO_AFRH(port) KVR_REG((port) + 0x24u)
#define KVR_GPIO_BRR(port) KVR_REG((port) + 0x28u)
#define KVR_GPIO_MODER_OUTPUT 1u
#define KVR_GPIO_MODER_ALTERNATE 2u

/* USART2, on PA2 (TX) and PA3 (RX), alternate function 1: the Nucleo's ST-LINK serial port. */
#define KVR_USART2_BASE 0x40004400u
#define KVR_USART2_CR1 KVR_REG(KVR_USART2_BASE + 0x00u)
#define KVR_USART2_BRR KVR_REG(KVR_USART2_BASE + 0x0Cu)
#define KVR_USART2_ISR KVR_REG(KVR_USART2_BASE + 0x1Cu)
#define KVR_USART2_ICR KVR_REG(KVR_USART2_BASE + 0x20u)
#define KVR_USART2_RDR KVR_REG(KVR_USART2_BASE + 0x24u)
#define KVR_USART2_TDR KVR_REG(KVR_USART2_BASE + 0x28u)
#define KVR_USART_CR1_UE (1u << 0)
#define KVR_USART_CR1_RE (1u << 2)
#define KVR_USART_CR1_TE (1u << 3)
#define KVR_USART_CR1_RXNEIE (1u << 5)
#define KVR_USART_ISR_ORE (1u << 3)
#define KVR_USART_ISR_RXNE (1u << 5)
#define KVR_USART_ISR_TC (1u << 6)
#define KVR_USART_ISR_TXE (1u << 7)
#define KVR_USART_ICR_ORECF (1u << 3)

/* bxCAN, on PB8 (RX) and PB9 (TX), alternate function 4. Mailbox and FIFO registers repeat every
   0x10 bytes, filter banks every 8. */
#define KVR_CAN_BASE 0x40006400u
#define KVR_CAN_MCR KVR_REG(KVR_CAN_BASE + 0x000u)
#define KVR_CAN_MSR KVR_REG(KVR_CAN_BASE + 0x004u)
#define KVR_CAN_TSR KVR_REG(KVR_CAN_BASE + 0x008u)
#define KVR_CAN_RF0R KVR_REG(KVR_CAN_BASE + 0x00Cu)
#define KVR_CAN_IER KVR_REG(KVR_CAN_BASE + 0x014u)
#define KVR_CAN_BTR KVR_REG(KVR_CAN_BASE + 0x01Cu)
#define KVR_CAN_TI0R KVR_REG(KVR_CAN_BASE + 0x180u)
#define KVR_CAN_TDT0R KVR_REG(KVR_CAN_BASE + 0x184u)
#define KVR_CAN_TDL0R KVR_REG(KVR_CAN_BASE + 0x188u)
#define KVR_CAN_TDH0R KVR_REG(KVR_CAN_BASE + 0x18Cu)
#define KVR_CAN_RI0R KVR_REG(KVR_CAN_BASE + 0x1B0u)
#define KVR_CAN_RDT0R KVR_REG(KVR_CAN_BASE + 0x1B4u)
#define KVR_CAN_RDL0R KVR_REG(KVR_CAN_BASE + 0x1B8u)
#define KVR_CAN_RDH0R KVR_REG(KVR_CAN_BASE + 0x1BCu)
#define KVR_CAN_FMR KVR_REG(KVR_CAN_BASE + 0x200u)
#define KVR_CAN_FM1R KVR_REG(KVR_CAN_BASE + 0x204u)
#define KVR_CAN_FS1R KVR_REG(KVR_CAN_BASE + 0x20Cu)
#define KVR_CAN_FFA1R KVR_REG(KVR_CAN_BASE + 0x214u)
#define KVR_CAN_FA1R KVR_REG(KVR_CAN_BASE + 0x21Cu)
#define KVR_CAN_F0R1 KVR_REG(KVR_CAN_BASE + 0x240u)
#define KVR_CAN_F0R2 KVR_REG(KVR_CAN_BASE + 0x244u)
#define KVR_CAN_MCR_INRQ (1u << 0)
#define KVR_CAN_MCR_SLEEP (1u << 1)
#define KVR_CAN_MCR_ABOM (1u << 6)
#define KVR_CAN_MSR_INAK (1u << 0)
#define KVR_CAN_TSR_TME0 (1u << 26)
#define KVR_CAN_RF0R_FMP0_MSK 0x3u
#define KVR_CAN_RF0R_RFOM0 (1u << 5)
#define KVR_CAN_IER_FMPIE0 (1u << 1)
#define KVR_CAN_BTR_TS1_POS 16
#define KVR_CAN_BTR_TS2_POS 20
#define KVR_CAN_FMR_FINIT (1u << 0)
#define KVR_CAN_TIR_TXRQ (1u << 0)
#define KVR_CAN_TIR_RTR (1u << 1)
#define KVR_CAN_TIR_IDE (1u << 2)
#define KVR_CAN_TIR_EXID_POS 3
#define KVR_CAN_TIR_STID_POS 21
#define KVR_CAN_TDTR_DLC_MSK 0xFu

/* The Cortex-M0 core: SysTick, the NVIC's enable register, the reset request. */
#define KVR_SYSTICK_CTRL KVR_REG(0xE000E010u)
#define KVR_SYSTICK_LOAD KVR_REG(0xE000E014u)
#define KVR_SYSTICK_VAL KVR_REG(0xE000E018u)
#define KVR_SYSTICK_CTRL_ENABLE (1u << 0)
#define KVR_SYSTICK_CTRL_TICKINT (1u << 1)
#define KVR_SYSTICK_CTRL_CLKSOURCE (1u << 2)
#define KVR_NVIC_ISER KVR_REG(0xE000E100u)
#define KVR_SCB_AIRCR KVR_REG(0xE000ED0Cu)
#define KVR_SCB_AIRCR_VECTKEY (0x05FAu << 16)
#define KVR_SCB_AIRCR_SYSRESETREQ (1u << 2)

/* Interrupt lines of the NVIC. */
#define KVR_IRQ_USART2 28u
#define KVR_IRQ_CEC_CAN 30u

#endif
