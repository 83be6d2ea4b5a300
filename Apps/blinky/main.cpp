// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// Sample user program for the Kavrion bootloader: greets on USART2 and blinks the Nucleo's LED every
// 500 ms, five times slower than the bootloader does, and hands the board over to the bootloader when
// `kavrion` asks on either link. The blinking is timed by the SysTick exception and the links are read
// in their receive interrupts, which the core finds through address 0: they run only if the bootloader
// has put this program's vector table there. Only the kit's headers are used, so a copy of this
// directory builds outside Kavrion's tree.
#include <cstddef>
#include <cstdint>

#include "kavrion/listener.h"
#include "kavrion/stm32f091.h"

namespace {
// The bootloader hands over on the internal 8 MHz oscillator, with every peripheral reset; this
// program keeps that clock.
constexpr std::uint32_t kCoreClockHz = 8000000u;
constexpr std::uint32_t kBaudRate = 57600u;
constexpr std::uint32_t kLedPin = 5;                               // PA5, lit when high
constexpr std::uint32_t kTxPin = 2, kRxPin = 3, kUsartAf = 1;      // PA2, PA3: USART2 on AF1
constexpr std::uint32_t kCanRxPin = 8, kCanTxPin = 9, kCanAf = 4;  // PB8, PB9: CAN on AF4
// 500 kbit/s from the 8 MHz clock: 16 time quanta of 125 ns a bit, sampled at 14 of them (87.5 %).
constexpr std::uint32_t kCanPrescaler = 1, kCanTs1 = 13, kCanTs2 = 2;
// Bounds the waits on the CAN controller: far longer than any of its steps takes on a working bus
// (a frame at 500 kbit/s is gone in a quarter of a millisecond), short enough to go on without one.
constexpr std::uint32_t kCanWaitTurns = 100000u;
// The demo builds this program a second time, changed, to update a running application with it.
#if defined(SAMPLE_CHANGED)
constexpr std::uint32_t kBlinkIntervalMs = 250u;
constexpr char kGreeting[] = "Kavrion sample application, changed: hello again from 0x08002800\r\n";
#else
constexpr std::uint32_t kBlinkIntervalMs = 500u;
constexpr char kGreeting[] = "Kavrion sample application: hello from 0x08002800\r\n";
#endif

volatile std::uint32_t ticks;
bool led_on;

void SetField(volatile std::uint32_t& reg, unsigned pos, unsigned width, std::uint32_t value) {
  const std::uint32_t mask = ((1u << width) - 1u) << pos;
  reg = (reg & ~mask) | (value << pos);
}

void SerialSend(const std::uint8_t* bytes, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    while ((KVR_USART2_ISR & KVR_USART_ISR_TXE) == 0u) {
    }
    KVR_USART2_TDR = bytes[i];
  }
  // The listener may reset the chip next: the last byte must have left the line.
  while ((KVR_USART2_ISR & KVR_USART_ISR_TC) == 0u) {
  }
}

template <std::size_t N>
void WriteLine(const char (&text)[N]) {
  SerialSend(reinterpret_cast<const std::uint8_t*>(text), N - 1u);
}

bool CanWait(std::uint32_t mask, std::uint32_t expected) {
  for (std::uint32_t turn = 0; turn < kCanWaitTurns; ++turn)
    if ((KVR_CAN_TSR & mask) == expected) return true;
  return false;
}

void CanSend(std::uint32_t id, const std::uint8_t* data, std::uint8_t dlc) {
  if (!CanWait(KVR_CAN_TSR_TME0, KVR_CAN_TSR_TME0)) return;  // mailbox 0 still busy: not sent
  std::uint32_t low = 0, high = 0;
  for (std::uint8_t i = 0; i < dlc; ++i) {
    if (i < 4) low |= std::uint32_t{data[i]} << (8u * i);
    else high |= std::uint32_t{data[i]} << (8u * (i - 4u));
  }
  KVR_CAN_TDT0R = dlc;
  KVR_CAN_TDL0R = low;
  KVR_CAN_TDH0R = high;
  KVR_CAN_TI0R = (id & KAVRION_CAN_EXTENDED) != 0u
                     ? ((id & ~KAVRION_CAN_EXTENDED) << KVR_CAN_TIR_EXID_POS) | KVR_CAN_TIR_IDE | KVR_CAN_TIR_TXRQ
                     : (id << KVR_CAN_TIR_STID_POS) | KVR_CAN_TIR_TXRQ;
  // The listener may reset the chip next: the frame must have been sent.
  (void)CanWait(KVR_CAN_TSR_TME0, KVR_CAN_TSR_TME0);
}

// The application's links, both handed to the one listener: no callback to decide, so a CONNECT always
// hands over. An application that must not stop at some moment (a motor running) sets `decide` and
// answers KAVRION_UPDATE_LATER then.
kavrion_listener listener = {nullptr, SerialSend, CanSend, 0u, 0u, 0u};

void UsartInit() {
  SetField(KVR_GPIO_AFRL(KVR_GPIOA_BASE), 4u * kTxPin, 4, kUsartAf);
  SetField(KVR_GPIO_AFRL(KVR_GPIOA_BASE), 4u * kRxPin, 4, kUsartAf);
  SetField(KVR_GPIO_MODER(KVR_GPIOA_BASE), 2u * kTxPin, 2, KVR_GPIO_MODER_ALTERNATE);
  SetField(KVR_GPIO_MODER(KVR_GPIOA_BASE), 2u * kRxPin, 2, KVR_GPIO_MODER_ALTERNATE);
  // 8N1 from PCLK, which is the core clock here.
  KVR_USART2_BRR = (kCoreClockHz + kBaudRate / 2u) / kBaudRate;
  KVR_USART2_CR1 = KVR_USART_CR1_TE | KVR_USART_CR1_RE | KVR_USART_CR1_UE;
}

// From here every received byte interrupts. Only after the greeting: the listener's answer would
// otherwise go out in the middle of it, and the host take neither for what it is (a CONNECT that
// comes meanwhile is lost in the overrun, and the host sends it again).
void UsartListen() {
  KVR_USART2_CR1 |= KVR_USART_CR1_RXNEIE;
  KVR_NVIC_ISER = 1u << KVR_IRQ_USART2;
}

// Joins the bus at 500 kbit/s and takes every frame into FIFO 0; the listener picks out its own.
void CanInit() {
  SetField(KVR_GPIO_AFRH(KVR_GPIOB_BASE), 4u * (kCanRxPin - 8u), 4, kCanAf);
  SetField(KVR_GPIO_AFRH(KVR_GPIOB_BASE), 4u * (kCanTxPin - 8u), 4, kCanAf);
  SetField(KVR_GPIO_MODER(KVR_GPIOB_BASE), 2u * kCanRxPin, 2, KVR_GPIO_MODER_ALTERNATE);
  SetField(KVR_GPIO_MODER(KVR_GPIOB_BASE), 2u * kCanTxPin, 2, KVR_GPIO_MODER_ALTERNATE);
  KVR_CAN_MCR = KVR_CAN_MCR_INRQ;  // out of sleep, into initialisation
  for (std::uint32_t turn = 0; turn < kCanWaitTurns && (KVR_CAN_MSR & KVR_CAN_MSR_INAK) == 0u; ++turn) {
  }
  KVR_CAN_BTR =
      ((kCanTs2 - 1u) << KVR_CAN_BTR_TS2_POS) | ((kCanTs1 - 1u) << KVR_CAN_BTR_TS1_POS) | (kCanPrescaler - 1u);
  // Filter bank 0: one 32-bit mask that cares about no bit, to FIFO 0.
  KVR_CAN_FMR |= KVR_CAN_FMR_FINIT;
  KVR_CAN_FS1R |= 1u;
  KVR_CAN_FM1R &= ~1u;
  KVR_CAN_FFA1R &= ~1u;
  KVR_CAN_F0R1 = 0u;
  KVR_CAN_F0R2 = 0u;
  KVR_CAN_FA1R |= 1u;
  KVR_CAN_FMR &= ~KVR_CAN_FMR_FINIT;
  KVR_CAN_IER = KVR_CAN_IER_FMPIE0;
  KVR_NVIC_ISER = 1u << KVR_IRQ_CEC_CAN;
  // Leaves bus-off by itself; takes part in the bus once it has seen 11 recessive bits.
  KVR_CAN_MCR = KVR_CAN_MCR_ABOM;
}
}  // namespace

extern "C" void SysTick_Handler(void) {
  ticks = ticks + 1u;
  if (ticks % kBlinkIntervalMs != 0u) return;
  led_on = !led_on;
  if (led_on) KVR_GPIO_BSRR(KVR_GPIOA_BASE) = 1u << kLedPin;
  else KVR_GPIO_BRR(KVR_GPIOA_BASE) = 1u << kLedPin;
}

extern "C" void USART2_IRQHandler(void) {
  // An overrun stops reception until it is cleared; the byte it lost cannot be part of a CONNECT
  // that is still to be matched whole.
  if ((KVR_USART2_ISR & KVR_USART_ISR_ORE) != 0u) KVR_USART2_ICR = KVR_USART_ICR_ORECF;
  if ((KVR_USART2_ISR & KVR_USART_ISR_RXNE) != 0u)
    (void)kavrion_listener_serial_byte(&listener, static_cast<std::uint8_t>(KVR_USART2_RDR));
}

extern "C" void CEC_CAN_IRQHandler(void) {
  while ((KVR_CAN_RF0R & KVR_CAN_RF0R_FMP0_MSK) != 0u) {
    const std::uint32_t rir = KVR_CAN_RI0R, rdtr = KVR_CAN_RDT0R, rdlr = KVR_CAN_RDL0R, rdhr = KVR_CAN_RDH0R;
    KVR_CAN_RF0R = KVR_CAN_RF0R_RFOM0;
    const std::uint8_t data[8] = {static_cast<std::uint8_t>(rdlr),        static_cast<std::uint8_t>(rdlr >> 8u),
                                  static_cast<std::uint8_t>(rdlr >> 16u), static_cast<std::uint8_t>(rdlr >> 24u),
                                  static_cast<std::uint8_t>(rdhr),        static_cast<std::uint8_t>(rdhr >> 8u),
                                  static_cast<std::uint8_t>(rdhr >> 16u), static_cast<std::uint8_t>(rdhr >> 24u)};
    const bool extended = (rir & KVR_CAN_TIR_IDE) != 0u;
    const std::uint32_t id =
        extended ? (rir >> KVR_CAN_TIR_EXID_POS) | KAVRION_CAN_EXTENDED : rir >> KVR_CAN_TIR_STID_POS;
    (void)kavrion_listener_can_frame(&listener, id, (rir & KVR_CAN_TIR_RTR) != 0u, data,
                                     static_cast<std::uint8_t>(rdtr & KVR_CAN_TDTR_DLC_MSK));
  }
}

int main(void) {
  KVR_RCC_AHBENR |= KVR_RCC_AHBENR_GPIOAEN | KVR_RCC_AHBENR_GPIOBEN;
  KVR_RCC_APB1ENR |= KVR_RCC_APB1ENR_USART2EN | KVR_RCC_APB1ENR_CANEN;
  (void)KVR_RCC_APB1ENR;

  SetField(KVR_GPIO_MODER(KVR_GPIOA_BASE), 2u * kLedPin, 2, KVR_GPIO_MODER_OUTPUT);
  UsartInit();
  CanInit();
  WriteLine(kGreeting);
  UsartListen();

  KVR_SYSTICK_LOAD = kCoreClockHz / 1000u - 1u;
  KVR_SYSTICK_VAL = 0u;
  KVR_SYSTICK_CTRL = KVR_SYSTICK_CTRL_CLKSOURCE | KVR_SYSTICK_CTRL_TICKINT | KVR_SYSTICK_CTRL_ENABLE;
  for (;;) {
  }
}
