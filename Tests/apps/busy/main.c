// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
/* An application that is not always ready for an update, written in C and reading its serial port in
   its main loop: while the user button (PC13) is held it refuses every update; otherwise it asks the
   host to wait twice, then hands over. */
#include <stddef.h>
#include <stdint.h>

#include "kavrion/listener.h"
#include "kavrion/stm32f091.h"

enum { kCoreClockHz = 8000000, kBaud = 57600, kButtonPin = 13, kDeferrals = 2 };

static unsigned deferred;

static void Send(const uint8_t* bytes, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    while ((KVR_USART2_ISR & KVR_USART_ISR_TXE) == 0u) {
    }
    KVR_USART2_TDR = bytes[i];
  }
  while ((KVR_USART2_ISR & KVR_USART_ISR_TC) == 0u) {
  }
}

static enum kavrion_update Decide(void) {
  if ((KVR_GPIO_IDR(KVR_GPIOC_BASE) & (1u << kButtonPin)) == 0u) return KAVRION_UPDATE_REFUSED;
  if (deferred < kDeferrals) {
    ++deferred;
    return KAVRION_UPDATE_LATER;
  }
  return KAVRION_UPDATE_NOW;
}

int main(void) {
  static struct kavrion_listener listener = {.decide = Decide, .serial_send = Send};
  static const char kGreeting[] = "busy application: running\r\n";

  KVR_RCC_AHBENR |= KVR_RCC_AHBENR_GPIOAEN | KVR_RCC_AHBENR_GPIOCEN;
  KVR_RCC_APB1ENR |= KVR_RCC_APB1ENR_USART2EN;
  (void)KVR_RCC_APB1ENR;
  KVR_GPIO_AFRL(KVR_GPIOA_BASE) = (KVR_GPIO_AFRL(KVR_GPIOA_BASE) & ~(0xFFu << 8)) | 0x11u << 8; /* PA2, PA3: AF1 */
  KVR_GPIO_MODER(KVR_GPIOA_BASE) = (KVR_GPIO_MODER(KVR_GPIOA_BASE) & ~(0xFu << 4)) | 0xAu << 4;
  KVR_USART2_BRR = (kCoreClockHz + kBaud / 2) / kBaud;
  KVR_USART2_CR1 = KVR_USART_CR1_TE | KVR_USART_CR1_RE | KVR_USART_CR1_UE;
  Send((const uint8_t*)kGreeting, sizeof kGreeting - 1u);
  for (;;) {
    if ((KVR_USART2_ISR & KVR_USART_ISR_ORE) != 0u) KVR_USART2_ICR = KVR_USART_ICR_ORECF;
    if ((KVR_USART2_ISR & KVR_USART_ISR_RXNE) != 0u)
      (void)kavrion_listener_serial_byte(&listener, (uint8_t)KVR_USART2_RDR);
  }
}
