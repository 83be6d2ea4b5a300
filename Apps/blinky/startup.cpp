// Reset entry and vector table of the sample user program.
#include <cstdint>

extern "C" {
extern std::uint32_t _estack, _sidata, _sdata, _edata, _sbss, _ebss;
extern void (*__init_array_start[])(void);
extern void (*__init_array_end[])(void);

int main(void);

void Reset_Handler(void);
[[noreturn]] void AppStartup(void);
void Default_Handler(void);
void NMI_Handler(void) __attribute__((weak, alias("Default_Handler")));
void HardFault_Handler(void) __attribute__((weak, alias("Default_Handler")));
void SVC_Handler(void) __attribute__((weak, alias("Default_Handler")));
void PendSV_Handler(void) __attribute__((weak, alias("Default_Handler")));
void SysTick_Handler(void) __attribute__((weak, alias("Default_Handler")));
}

using Vector = void (*)(void);

// 16 core vectors and 32 interrupt lines: 0xC0 bytes, all that the bootloader copies to address 0. A
// program of your own binds the interrupts it uses here.
// clang-format off: the table keeps one row per group of vectors
extern "C" __attribute__((section(".isr_vector"), used)) const Vector g_pfnVectors[48] = {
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
    Default_Handler,
    Default_Handler,
    Default_Handler,
    Default_Handler,
    Default_Handler,
    Default_Handler,
    Default_Handler,
    Default_Handler,
    Default_Handler,
    Default_Handler,
    Default_Handler,
    Default_Handler,
    Default_Handler,
    Default_Handler,
    Default_Handler,
    Default_Handler,
    Default_Handler,
    Default_Handler,
    Default_Handler,
    Default_Handler,
    Default_Handler,
    Default_Handler,
    Default_Handler,
    Default_Handler,
    Default_Handler,
    Default_Handler,
    Default_Handler,
    Default_Handler,
    Default_Handler,
    Default_Handler,
    Default_Handler,
    Default_Handler,
};
// clang-format on
static_assert(sizeof(g_pfnVectors) == 0xC0);

// The bootloader calls this on its own stack: the stack pointer comes from this program's vector table
// before any compiled code runs. A long branch with link, since nothing returns here.
extern "C" __attribute__((naked)) void Reset_Handler(void) {
  __asm volatile(
      "ldr r0, =g_pfnVectors\n"
      "ldr r0, [r0]\n"
      "mov sp, r0\n"
      "bl AppStartup\n");
}

extern "C" __attribute__((optimize("no-tree-loop-distribute-patterns"))) void AppStartup(void) {
  for (std::uint32_t *src = &_sidata, *dst = &_sdata; dst < &_edata;) *dst++ = *src++;
  for (std::uint32_t* dst = &_sbss; dst < &_ebss;) *dst++ = 0u;
  for (Vector* f = __init_array_start; f < __init_array_end; ++f) (*f)();
  main();
  for (;;) {
  }
}

extern "C" void Default_Handler(void) {
  for (;;) {
  }
}
