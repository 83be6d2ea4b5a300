// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// Reset entry and vector table of the STM32F091RC.
#include <cstdint>

extern "C" {
extern std::uint32_t _estack, _sidata, _sdata, _edata, _sbss, _ebss;
extern void (*__preinit_array_start[])(void);
extern void (*__init_array_end[])(void);

int main(void);
void SystemInit(void);

void Reset_Handler(void);
[[noreturn]] void KvrStartup(void);
void Default_Handler(void);
void NMI_Handler(void) __attribute__((weak, alias("Default_Handler")));
void HardFault_Handler(void) __attribute__((weak, alias("Default_Handler")));
void SVC_Handler(void) __attribute__((weak, alias("Default_Handler")));
void PendSV_Handler(void) __attribute__((weak, alias("Default_Handler")));
void SysTick_Handler(void) __attribute__((weak, alias("Default_Handler")));
#define KVR_IRQ(name) void name(void) __attribute__((weak, alias("Default_Handler")));
KVR_IRQ(WWDG_IRQHandler)
KVR_IRQ(PVD_VDDIO2_IRQHandler)
KVR_IRQ(RTC_IRQHandler)
KVR_IRQ(FLASH_IRQHandler)
KVR_IRQ(RCC_CRS_IRQHandler)
KVR_IRQ(EXTI0_1_IRQHandler)
KVR_IRQ(EXTI2_3_IRQHandler)
KVR_IRQ(EXTI4_15_IRQHandler)
KVR_IRQ(TSC_IRQHandler)
KVR_IRQ(DMA1_Ch1_IRQHandler)
KVR_IRQ(DMA1_Ch2_3_DMA2_Ch1_2_IRQHandler)
KVR_IRQ(DMA1_Ch4_7_DMA2_Ch3_5_IRQHandler)
KVR_IRQ(ADC1_COMP_IRQHandler)
KVR_IRQ(TIM1_BRK_UP_TRG_COM_IRQHandler)
KVR_IRQ(TIM1_CC_IRQHandler)
KVR_IRQ(TIM2_IRQHandler)
KVR_IRQ(TIM3_IRQHandler)
KVR_IRQ(TIM6_DAC_IRQHandler)
KVR_IRQ(TIM7_IRQHandler)
KVR_IRQ(TIM14_IRQHandler)
KVR_IRQ(TIM15_IRQHandler)
KVR_IRQ(TIM16_IRQHandler)
KVR_IRQ(TIM17_IRQHandler)
KVR_IRQ(I2C1_IRQHandler)
KVR_IRQ(I2C2_IRQHandler)
KVR_IRQ(SPI1_IRQHandler)
KVR_IRQ(SPI2_IRQHandler)
KVR_IRQ(USART1_IRQHandler)
KVR_IRQ(USART2_IRQHandler)
KVR_IRQ(USART3_8_IRQHandler)
KVR_IRQ(CEC_CAN_IRQHandler)
#undef KVR_IRQ
}

using Vector = void (*)(void);

// 16 core vectors and the STM32F091's 31 interrupt lines.
// clang-format off: the table keeps one row per group of vectors
extern "C" __attribute__((section(".isr_vector"), used)) const Vector g_pfnVectors[47] = {
    reinterpret_cast<Vector>(&_estack),
    Reset_Handler,
    NMI_Handler,
    HardFault_Handler,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    SVC_Handler,
    nullptr,
    nullptr,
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
};
// clang-format on

// Loads the stack pointer first, also when entered by a jump rather than by a reset, and only then
// runs compiled code, which may use the stack from its first instruction. A long branch with link,
// since the linker may place the two functions far apart; nothing returns here, so the literal
// pool goes right behind the branch (left to the assembler, it lands at the end of the unit, which
// link-time optimisation makes the whole program, out of reach).
extern "C" __attribute__((naked)) void Reset_Handler(void) {
  __asm volatile(
      "ldr r0, =_estack\n"
      "mov sp, r0\n"
      "bl KvrStartup\n"
      ".ltorg\n");
}

// Word by word, as written: the compiler must not turn the two loops into library calls. Only the
// assembly above calls it, which link-time optimisation does not see: hence "used".
extern "C" [[noreturn]] __attribute__((used, optimize("no-tree-loop-distribute-patterns"))) void KvrStartup(void) {
  for (std::uint32_t *src = &_sidata, *dst = &_sdata; dst < &_edata;) *dst++ = *src++;
  for (std::uint32_t* dst = &_sbss; dst < &_ebss;) *dst++ = 0u;
  SystemInit();
  // The linker script places the initialiser lists one behind the other: one loop runs both in order.
  for (Vector* f = __preinit_array_start; f < __init_array_end; ++f) (*f)();
  main();
  for (;;) {
  }
}

extern "C" void Default_Handler(void) {
  for (;;) {
  }
}
