/* An application for the Kavrion bootloader: it greets on USART2 (the Nucleo's ST-LINK serial port,
   57600 baud), blinks the LED on PA5 every 500 ms, and lets `kavrion flash` update it while it runs:
   the kit's update listener reads the serial port and the CAN bus in their receive interrupts and
   hands the board over to the bootloader when kavrion connects. Put the application's own work in
   the main loop and its own bytes and frames where the listener returns 0. */
#include <stddef.h>
#include <stdint.h>

#include "kavrion/listener.h"
#include "kavrion/stm32f091.h"

#ifndef KAVRION_APP_NAME
#define KAVRION_APP_NAME "application"
#endif

/* The bootloader starts the application on the internal 8 MHz oscillator. */
enum {
  kCoreClockHz = 8000000,
  kBaudRate = 57600,
  kBlinkMs = 500,
  kLedPin = 5,            /* PA5 */
  kCanRxPin = 8,          /* PB8, AF4 */
  kCanTxPin = 9,          /* PB9, AF4 */
  kCanWaitTurns = 100000, /* far longer than a CAN frame takes, bounded */
};

static volatile uint32_t ticks;

static void SetField(volatile uint32_t* reg, unsigned pos, unsigned width, uint32_t value) {
  const uint32_t mask = ((1u << width) - 1u) << pos;
  *reg = (*reg & ~mask) | (value << pos);
}

/* Returns once the last byte has left the line: the listener may reset the chip next. */
static void SerialSend(const uint8_t* bytes, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    while ((KVR_USART2_ISR & KVR_USART_ISR_TXE) == 0u) {
    }
    KVR_USART2_TDR = bytes[i];
  }
  while ((KVR_USART2_ISR & KVR_USART_ISR_TC) == 0u) {
  }
}

static int CanMailboxFree(void) {
  for (uint32_t turn = 0; turn < kCanWaitTurns; ++turn)
    if ((KVR_CAN_TSR & KVR_CAN_TSR_TME0) != 0u) return 1;
  return 0;
}

/* Returns once the frame has been sent, or given up on. */
static void CanSend(uint32_t id, const uint8_t* data, uint8_t dlc) {
  if (!CanMailboxFree()) return;
  uint32_t low = 0, high = 0;
  for (uint8_t i = 0; i < dlc; ++i) {
    if (i < 4u) low |= (uint32_t)data[i] << (8u * i);
    else high |= (uint32_t)data[i] << (8u * (i - 4u));
  }
  KVR_CAN_TDT0R = dlc;
  KVR_CAN_TDL0R = low;
  KVR_CAN_TDH0R = high;
  KVR_CAN_TI0R = (id & KAVRION_CAN_EXTENDED) != 0u
                     ? ((id & ~KAVRION_CAN_EXTENDED) << KVR_CAN_TIR_EXID_POS) | KVR_CAN_TIR_IDE | KVR_CAN_TIR_TXRQ
                     : (id << KVR_CAN_TIR_STID_POS) | KVR_CAN_TIR_TXRQ;
  (void)CanMailboxFree();
}

/* Set .decide to a function of your own to refuse (KAVRION_UPDATE_REFUSED) or put off
   (KAVRION_UPDATE_LATER) an update at a moment that must not be interrupted. */
static struct kavrion_listener update = {.serial_send = SerialSend, .can_send = CanSend};

void SysTick_Handler(void) {
  ticks = ticks + 1u;
  if (ticks % kBlinkMs != 0u) return;
  if ((ticks / kBlinkMs) % 2u) KVR_GPIO_BSRR(KVR_GPIOA_BASE) = 1u << kLedPin;
  else KVR_GPIO_BRR(KVR_GPIOA_BASE) = 1u << kLedPin;
}

void USART2_IRQHandler(void) {
  if ((KVR_USART2_ISR & KVR_USART_ISR_ORE) != 0u) KVR_USART2_ICR = KVR_USART_ICR_ORECF;
  if ((KVR_USART2_ISR & KVR_USART_ISR_RXNE) != 0u) {
    const uint8_t byte = (uint8_t)KVR_USART2_RDR;
    if (!kavrion_listener_serial_byte(&update, byte)) {
      /* the application's own byte */
    }
  }
}

void CEC_CAN_IRQHandler(void) {
  while ((KVR_CAN_RF0R & KVR_CAN_RF0R_FMP0_MSK) != 0u) {
    const uint32_t rir = KVR_CAN_RI0R, dlc = KVR_CAN_RDT0R & KVR_CAN_TDTR_DLC_MSK;
    const uint32_t words[2] = {KVR_CAN_RDL0R, KVR_CAN_RDH0R};
    KVR_CAN_RF0R = KVR_CAN_RF0R_RFOM0;
    uint8_t data[8];
    for (unsigned i = 0; i < 8u; ++i) data[i] = (uint8_t)(words[i / 4u] >> (8u * (i % 4u)));
    const uint32_t id = (rir & KVR_CAN_TIR_IDE) != 0u ? (rir >> KVR_CAN_TIR_EXID_POS) | KAVRION_CAN_EXTENDED
                                                      : rir >> KVR_CAN_TIR_STID_POS;
    if (!kavrion_listener_can_frame(&update, id, (rir & KVR_CAN_TIR_RTR) != 0u, data, (uint8_t)dlc)) {
      /* the application's own frame */
    }
  }
}

static void SerialInit(void) {
  /* PA2 (TX) and PA3 (RX) on alternate function 1 */
  SetField(&KVR_GPIO_AFRL(KVR_GPIOA_BASE), 4u * 2u, 4, 1u);
  SetField(&KVR_GPIO_AFRL(KVR_GPIOA_BASE), 4u * 3u, 4, 1u);
  SetField(&KVR_GPIO_MODER(KVR_GPIOA_BASE), 2u * 2u, 2, KVR_GPIO_MODER_ALTERNATE);
  SetField(&KVR_GPIO_MODER(KVR_GPIOA_BASE), 2u * 3u, 2, KVR_GPIO_MODER_ALTERNATE);
  KVR_USART2_BRR = (kCoreClockHz + kBaudRate / 2) / kBaudRate;
  KVR_USART2_CR1 = KVR_USART_CR1_TE | KVR_USART_CR1_RE | KVR_USART_CR1_UE;
}

/* 500 kbit/s from 8 MHz: 16 time quanta a bit, sampled at 87.5 %; every frame into FIFO 0. */
static void CanInit(void) {
  SetField(&KVR_GPIO_AFRH(KVR_GPIOB_BASE), 4u * (kCanRxPin - 8u), 4, 4u);
  SetField(&KVR_GPIO_AFRH(KVR_GPIOB_BASE), 4u * (kCanTxPin - 8u), 4, 4u);
  SetField(&KVR_GPIO_MODER(KVR_GPIOB_BASE), 2u * kCanRxPin, 2, KVR_GPIO_MODER_ALTERNATE);
  SetField(&KVR_GPIO_MODER(KVR_GPIOB_BASE), 2u * kCanTxPin, 2, KVR_GPIO_MODER_ALTERNATE);
  KVR_CAN_MCR = KVR_CAN_MCR_INRQ;
  for (uint32_t turn = 0; turn < kCanWaitTurns && (KVR_CAN_MSR & KVR_CAN_MSR_INAK) == 0u; ++turn) {
  }
  KVR_CAN_BTR = (1u << KVR_CAN_BTR_TS2_POS) | (12u << KVR_CAN_BTR_TS1_POS);
  KVR_CAN_FMR |= KVR_CAN_FMR_FINIT;
  KVR_CAN_FS1R |= 1u;
  KVR_CAN_F0R1 = 0u;
  KVR_CAN_F0R2 = 0u;
  KVR_CAN_FA1R |= 1u;
  KVR_CAN_FMR &= ~KVR_CAN_FMR_FINIT;
  KVR_CAN_IER = KVR_CAN_IER_FMPIE0;
  KVR_NVIC_ISER = 1u << KVR_IRQ_CEC_CAN;
  KVR_CAN_MCR = KVR_CAN_MCR_ABOM;
}

int main(void) {
  static const char kGreeting[] = KAVRION_APP_NAME ": hello from 0x08002800\r\n";
  KVR_RCC_AHBENR |= KVR_RCC_AHBENR_GPIOAEN | KVR_RCC_AHBENR_GPIOBEN;
  KVR_RCC_APB1ENR |= KVR_RCC_APB1ENR_USART2EN | KVR_RCC_APB1ENR_CANEN;
  (void)KVR_RCC_APB1ENR;
  SetField(&KVR_GPIO_MODER(KVR_GPIOA_BASE), 2u * kLedPin, 2, KVR_GPIO_MODER_OUTPUT);
  SerialInit();
  CanInit();
  SerialSend((const uint8_t*)kGreeting, sizeof kGreeting - 1u);
  /* Listening only after the greeting, so that an answer never goes out in the middle of it. */
  KVR_USART2_CR1 |= KVR_USART_CR1_RXNEIE;
  KVR_NVIC_ISER = 1u << KVR_IRQ_USART2;

  KVR_SYSTICK_LOAD = kCoreClockHz / 1000u - 1u;
  KVR_SYSTICK_VAL = 0u;
  KVR_SYSTICK_CTRL = KVR_SYSTICK_CTRL_CLKSOURCE | KVR_SYSTICK_CTRL_TICKINT | KVR_SYSTICK_CTRL_ENABLE;
  for (;;) {
    /* the application's work */
  }
}
