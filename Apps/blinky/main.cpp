// Sample user program for the Kavrion bootloader: greets on USART2 and blinks the Nucleo's LED every
// 500 ms, five times slower than the bootloader does. The blinking is timed by the SysTick exception,
// which the core finds through address 0: it runs only if the bootloader has put this program's
// vector table there.
#include <cstdint>

#include "mmio.h"
#include "regs_gpio.h"
#include "regs_rcc.h"
#include "regs_systick.h"
#include "regs_usart.h"

namespace {
// The bootloader hands over on the internal 8 MHz oscillator, with every peripheral reset; this
// program keeps that clock.
constexpr std::uint32_t kCoreClockHz = 8000000u;
constexpr std::uint32_t kBaudRate = 57600u;
constexpr std::uint32_t kBlinkIntervalMs = 500u;
constexpr std::uint32_t kLedPin = 5;                           // PA5, lit when high
constexpr std::uint32_t kTxPin = 2, kRxPin = 3, kUsartAf = 1;  // PA2, PA3: USART2 on AF1
constexpr char kGreeting[] = "Kavrion sample application: hello from 0x08002800\r\n";

volatile std::uint32_t ticks;
bool led_on;

void SetField(MmioReg reg, unsigned pos, unsigned width, std::uint32_t value) {
  const std::uint32_t mask = ((1u << width) - 1u) << pos;
  MmioModify32(reg, mask, value << pos);
}

void WriteLine(const char* text) {
  for (; *text != '\0'; ++text) {
    while ((MmioRead32(USART2 + USART_ISR) & USART_ISR_TXE) == 0u) {
    }
    MmioWrite32(USART2 + USART_TDR, static_cast<std::uint8_t>(*text));
  }
}
}  // namespace

extern "C" void SysTick_Handler(void) {
  ticks = ticks + 1u;
  if (ticks % kBlinkIntervalMs != 0u) return;
  led_on = !led_on;
  MmioWrite32(GPIOA + (led_on ? GPIO_BSRR : GPIO_BRR), 1u << kLedPin);
}

int main(void) {
  MmioSetBits32(RCC + RCC_AHBENR, RCC_AHBENR_GPIOAEN);
  MmioSetBits32(RCC + RCC_APB1ENR, RCC_APB1ENR_USART2EN);
  (void)MmioRead32(RCC + RCC_APB1ENR);

  SetField(GPIOA + GPIO_MODER, 2u * kLedPin, 2, GPIO_MODER_OUTPUT);
  SetField(GPIOA + GPIO_AFRL, 4u * kTxPin, 4, kUsartAf);
  SetField(GPIOA + GPIO_AFRL, 4u * kRxPin, 4, kUsartAf);
  SetField(GPIOA + GPIO_MODER, 2u * kTxPin, 2, GPIO_MODER_ALTERNATE);
  SetField(GPIOA + GPIO_MODER, 2u * kRxPin, 2, GPIO_MODER_ALTERNATE);

  // 8N1 from PCLK, which is the core clock here.
  MmioWrite32(USART2 + USART_BRR, (kCoreClockHz + kBaudRate / 2u) / kBaudRate);
  MmioWrite32(USART2 + USART_CR1, USART_CR1_TE | USART_CR1_RE | USART_CR1_UE);
  WriteLine(kGreeting);

  MmioWrite32(SYSTICK + SYSTICK_LOAD, kCoreClockHz / 1000u - 1u);
  MmioWrite32(SYSTICK + SYSTICK_VAL, 0u);
  MmioWrite32(SYSTICK + SYSTICK_CTRL, SYSTICK_CTRL_CLKSOURCE | SYSTICK_CTRL_TICKINT | SYSTICK_CTRL_ENABLE);
  for (;;) {
  }
}
