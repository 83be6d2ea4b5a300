// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
/* A user's own application, with nothing from Kavrion: built out of tree with the installed kit
   (CMakeLists.txt), or the CubeMX way (cubemx/). It checks what its start-up prepared (.data
   copied, .bss zeroed, constructors run), reports it on USART2, and blinks the LED every 250 ms
   from SysTick, which reaches it only through the vector table the bootloader put at address 0. */
#include <stdint.h>

#define REG(addr) (*(volatile uint32_t*)(addr))
#define RCC_AHBENR REG(0x40021014u)
#define RCC_APB1ENR REG(0x4002101Cu)
#define GPIOA_MODER REG(0x48000000u)
#define GPIOA_AFRL REG(0x48000020u)
#define GPIOA_BSRR REG(0x48000018u)
#define GPIOA_BRR REG(0x48000028u)
#define USART2_CR1 REG(0x40004400u)
#define USART2_BRR REG(0x4000440Cu)
#define USART2_ISR REG(0x4000441Cu)
#define USART2_TDR REG(0x40004428u)
#define SYST_CSR REG(0xE000E010u)
#define SYST_RVR REG(0xE000E014u)
#define SYST_CVR REG(0xE000E018u)

enum { kCoreClockHz = 8000000, kBaud = 57600, kBlinkMs = 250, kLedPin = 5 };

static volatile uint32_t ticks;
/* Volatile, so that the compiler cannot fold them into constants. What the bootloader leaves in
   SRAM is never this word, and never zero all over these 256 bytes. */
static volatile uint32_t data_word = 0x4B56524Eu; /* .data */
static volatile uint32_t bss_words[64];           /* .bss */
static volatile int constructed;

__attribute__((constructor)) static void Construct(void) { constructed = 1; }

static void Write(const char* text) {
  for (; *text != '\0'; ++text) {
    while ((USART2_ISR & (1u << 7)) == 0u) { /* TXE */
    }
    USART2_TDR = (uint8_t)*text;
  }
}

void SysTick_Handler(void) {
  ticks = ticks + 1u;
  if (ticks % kBlinkMs == 0u) {
    if ((ticks / kBlinkMs) % 2u) GPIOA_BSRR = 1u << kLedPin;
    else GPIOA_BRR = 1u << kLedPin;
  }
}

int main(void) {
  RCC_AHBENR |= 1u << 17;  /* GPIOA */
  RCC_APB1ENR |= 1u << 17; /* USART2 */
  (void)RCC_APB1ENR;
  GPIOA_MODER = (GPIOA_MODER & ~(3u << 10 | 3u << 4 | 3u << 6)) | 1u << 10 | 2u << 4 | 2u << 6;
  GPIOA_AFRL = (GPIOA_AFRL & ~(0xFu << 8 | 0xFu << 12)) | 1u << 8 | 1u << 12; /* PA2, PA3 on AF1 */
  USART2_BRR = (kCoreClockHz + kBaud / 2) / kBaud;
  USART2_CR1 = 1u << 3 | 1u << 2 | 1u; /* TE, RE, UE */

  uint32_t bss_any = 0u;
  for (unsigned i = 0; i < sizeof bss_words / sizeof bss_words[0]; i++) bss_any |= bss_words[i];
  Write("user application: data ");
  Write(data_word == 0x4B56524Eu ? "ok" : "BAD");
  Write(", bss ");
  Write(bss_any == 0u ? "ok" : "BAD");
  Write(", constructors ");
  Write(constructed ? "ok" : "BAD");
  Write("\r\n");

  SYST_RVR = kCoreClockHz / 1000u - 1u;
  SYST_CVR = 0u;
  SYST_CSR = 7u; /* processor clock, interrupt, enable */
  for (;;) {
  }
}
