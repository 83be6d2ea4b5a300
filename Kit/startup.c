// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
/* Reset entry and vector table of an application started by the Kavrion bootloader.

   The handlers carry the names the STM32F091's usual device headers and CubeMX projects use: define
   one (in C, or extern "C" in C++) and it takes the place of the default, an endless loop. */
#include <stdint.h>

extern uint32_t _estack, _sidata, _sdata, _edata, _sbss, _ebss;
extern void (*__preinit_array_start[])(void);
extern void (*__preinit_array_end[])(void);
extern void (*__init_array_start[])(void);
extern void (*__init_array_end[])(void);

int main(void);

void Reset_Handler(void);
void Default_Handler(void);
__attribute__((noreturn)) void KavrionAppStart(void);

#define KAVRION_HANDLER(name) void name(void) __attribute__((weak, alias("Default_Handler")))
KAVRION_HANDLER(NMI_Handler);
KAVRION_HANDLER(HardFault_Handler);
KAVRION_HANDLER(SVC_Handler);
KAVRION_HANDLER(PendSV_Handler);
KAVRION_HANDLER(SysTick_Handler);
KAVRION_HANDLER(WWDG_IRQHandler);
KAVRION_HANDLER(PVD_VDDIO2_IRQHandler);
KAVRION_HANDLER(RTC_IRQHandler);
KAVRION_HANDLER(FLASH_IRQHandler);
KAVRION_HANDLER(RCC_CRS_IRQHandler);
KAVRION_HANDLER(EXTI0_1_IRQHandler);
KAVRION_HANDLER(EXTI2_3_IRQHandler);
KAVRION_HANDLER(EXTI4_15_IRQHandler);
KAVRION_HANDLER(TSC_IRQHandler);
KAVRION_HANDLER(DMA1_Ch1_IRQHandler);
KAVRION_HANDLER(DMA1_Ch2_3_DMA2_Ch1_2_IRQHandler);
KAVRION_HANDLER(DMA1_Ch4_7_DMA2_Ch3_5_IRQHandler);
KAVRION_HANDLER(ADC1_COMP_IRQHandler);
KAVRION_HANDLER(TIM1_BRK_UP_TRG_COM_IRQHandler);
KAVRION_HANDLER(TIM1_CC_IRQHandler);
KAVRION_HANDLER(TIM2_IRQHandler);
KAVRION_HANDLER(TIM3_IRQHandler);
KAVRION_HANDLER(TIM6_DAC_IRQHandler);
KAVRION_HANDLER(TIM7_IRQHandler);
KAVRION_HANDLER(TIM14_IRQHandler);
KAVRION_HANDLER(TIM15_IRQHandler);
KAVRION_HANDLER(TIM16_IRQHandler);
KAVRION_HANDLER(TIM17_IRQHandler);
KAVRION_HANDLER(I2C1_IRQHandler);
KAVRION_HANDLER(I2C2_IRQHandler);
KAVRION_HANDLER(SPI1_IRQHandler);
KAVRION_HANDLER(SPI2_IRQHandler);
KAVRION_HANDLER(USART1_IRQHandler);
KAVRION_HANDLER(USART2_IRQHandler);
KAVRION_HANDLER(USART3_8_IRQHandler);
KAVRION_HANDLER(CEC_CAN_IRQHandler);

typedef void (*KavrionVector)(void);

/* 16 core vectors and 32 interrupt lines, 0xC0 bytes: what the bootloader copies to address 0. The
   last line is reserved on the STM32F091. The reserved core vectors stay in their groups. */
/* clang-format off */
__attribute__((section(".isr_vector"), used)) const KavrionVector g_pfnVectors[48] = {
    (KavrionVector)&_estack,
    Reset_Handler,
    NMI_Handler,
    HardFault_Handler,
    0, 0, 0, 0, 0, 0, 0,
    SVC_Handler,
    0, 0,
    PendSV_Handler,
    SysTick_Handler,
    WWDG_IRQHandler,
    PVD_VDDIO2_IRQHandler,
    RTC_IRQHandler,
    FLASH_IRQHandler,
    RCC_CRS_IRQHandler,
    EXTI0_1_IRQHandler,
    EXTI2_3_IRQHandler,
    EXTI4_15_IRQHandler,
    TSC_IRQHandler,
    DMA1_Ch1_IRQHandler,
    DMA1_Ch2_3_DMA2_Ch1_2_IRQHandler,
    DMA1_Ch4_7_DMA2_Ch3_5_IRQHandler,
    ADC1_COMP_IRQHandler,
    TIM1_BRK_UP_TRG_COM_IRQHandler,
    TIM1_CC_IRQHandler,
    TIM2_IRQHandler,
    TIM3_IRQHandler,
    TIM6_DAC_IRQHandler,
    TIM7_IRQHandler,
    TIM14_IRQHandler,
    TIM15_IRQHandler,
    TIM16_IRQHandler,
    TIM17_IRQHandler,
    I2C1_IRQHandler,
    I2C2_IRQHandler,
    SPI1_IRQHandler,
    SPI2_IRQHandler,
    USART1_IRQHandler,
    USART2_IRQHandler,
    USART3_8_IRQHandler,
    CEC_CAN_IRQHandler,
    0,
};
/* clang-format on */
_Static_assert(sizeof(g_pfnVectors) == 0xC0, "the bootloader copies exactly 48 vectors");

/* The bootloader calls the reset handler on its own stack, so the stack pointer is loaded from
   this program's vector table before any compiled code runs. */
__attribute__((naked)) void Reset_Handler(void) {
  __asm volatile(
      "ldr r0, =_estack\n"
      "mov sp, r0\n"
      "bl KavrionAppStart\n");
}

/* Plain loops: a memcpy or memset call here would run before the C library's own data exists. */
__attribute__((optimize("no-tree-loop-distribute-patterns"))) void KavrionAppStart(void) {
  for (uint32_t *src = &_sidata, *dst = &_sdata; dst < &_edata;) *dst++ = *src++;
  for (uint32_t* dst = &_sbss; dst < &_ebss;) *dst++ = 0u;
  for (KavrionVector* f = __preinit_array_start; f < __preinit_array_end; ++f) (*f)();
  for (KavrionVector* f = __init_array_start; f < __init_array_end; ++f) (*f)();
  main();
  for (;;) {
  }
}

void Default_Handler(void) {
  for (;;) {
  }
}
