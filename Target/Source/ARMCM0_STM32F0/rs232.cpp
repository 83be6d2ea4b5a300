// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// RS232 transport on USART2: a length byte, then the packet; polled, one received byte per call.
#include "boot.h"
#include "rs232.h"
#include "usart_ll.h"

#if (BOOT_COM_RS232_ENABLE > 0)

namespace {
constexpr kvr_int32u RS232_CTO_RX_PACKET_TIMEOUT_MS = 100u;
constexpr kvr_int32u RS232_BYTE_TX_TIMEOUT_MS = 10u;
// Longest wait for the last byte to leave the shift register (0.2 ms at 57600 baud).
constexpr kvr_int32u RS232_FREE_TIMEOUT_MS = 10u;
constexpr UsartBlock USART_CHANNEL = USART2;

// USART2 runs from PCLK, which the board keeps at the system clock. The divider rounded to nearest
// must land within 2 % of the configured rate, or the host's receiver cannot follow.
constexpr std::uint32_t kUsartClockHz = BOOT_CPU_SYSTEM_SPEED_KHZ * 1000u;
constexpr std::uint64_t kDiv = UsartDivSampling16(kUsartClockHz, BOOT_COM_RS232_BAUDRATE);
ASSERT_CT(kDiv >= 16u && kDiv <= 0xFFFFu);
ASSERT_CT((kDiv * BOOT_COM_RS232_BAUDRATE > kUsartClockHz ? kDiv * BOOT_COM_RS232_BAUDRATE - kUsartClockHz
                                                          : kUsartClockHz - kDiv * BOOT_COM_RS232_BAUDRATE) *
              50u <=
          kUsartClockHz);

// Receive state, kept from one call of Rs232ReceivePacket to the next.
kvr_int8u xcpCtoReqPacket[BOOT_COM_RS232_RX_MAX_DATA + 1u];  // [0] the length byte, then the packet
kvr_int8u xcpCtoRxLength;
kvr_bool xcpCtoRxInProgress;
kvr_int32u xcpCtoRxStartTime;

// Inlined into its two calls: it runs on every pass of the main loop, and a call would cost the idle
// pass more than the few bytes the copy takes.
__attribute__((always_inline)) inline kvr_bool Rs232ReceiveByte(kvr_int8u* data) {
  if (LL_USART_IsActiveFlag_RXNE(USART_CHANNEL) != 0u) {
    *data = LL_USART_ReceiveData8(USART_CHANNEL);
    return KVR_TRUE;
  }
  return KVR_FALSE;
}

void Rs232TransmitByte(kvr_int8u data) {
  // TDR is written without looking at TXE: the previous byte's wait has emptied it.
  LL_USART_TransmitData8(USART_CHANNEL, data);
  const kvr_int32u start = TimerGet();
  for (;;) {
    if (LL_USART_IsActiveFlag_TXE(USART_CHANNEL) != 0u) return;
    CopService();
    // Given up silently; the packet goes on with the next byte.
    if (TimerElapsed(start, TimerGet()) > RS232_BYTE_TX_TIMEOUT_MS) return;
  }
}
}  // namespace

void Rs232Init(void) {
  // The board leaves USART2 running at 115200 baud, and the set-up is refused while it runs.
  LL_USART_Disable(USART_CHANNEL);
  static constexpr LL_USART_InitTypeDef USART_InitStruct = UsartConfig8N1(BOOT_COM_RS232_BAUDRATE);
  (void)LL_USART_Init(USART_CHANNEL, &USART_InitStruct);
  // A byte that comes while the loop is busy (a host repeating a command during a long erase) would
  // otherwise set ORE, and with ORE set the USART takes no further byte: the link would be dead
  // until reset. Without detection the newest byte stays, and a frame broken by the loss is dropped
  // by the frame limit.
  LL_USART_DisableOverrunDetect(USART_CHANNEL);
  LL_USART_Enable(USART_CHANNEL);
}

void Rs232TransmitPacket(kvr_int8u* data, kvr_int8u len) {
  ASSERT_RT(len <= BOOT_COM_RS232_TX_MAX_DATA);
  Rs232TransmitByte(len);
  for (kvr_int16u data_index = 0u; data_index < len; data_index++) {
    CopService();
    Rs232TransmitByte(data[data_index]);
  }
}

// TXE only says the last byte has moved into the shift register; TC says it has left the pin.
void Rs232Free(void) {
  const kvr_int32u start = TimerGet();
  while (LL_USART_IsActiveFlag_TC(USART_CHANNEL) == 0u) {
    CopService();
    if (TimerElapsed(start, TimerGet()) > RS232_FREE_TIMEOUT_MS) return;
  }
}

kvr_bool Rs232ReceivePacket(kvr_int8u* data, kvr_int8u* len) {
  if (xcpCtoRxInProgress == KVR_FALSE) {
    if (Rs232ReceiveByte(&xcpCtoReqPacket[0]) == KVR_TRUE) {
      if (xcpCtoReqPacket[0] > 0u && xcpCtoReqPacket[0] <= BOOT_COM_RS232_RX_MAX_DATA) {
        xcpCtoRxStartTime = TimerGet();
        xcpCtoRxLength = 0u;
        xcpCtoRxInProgress = KVR_TRUE;
      }
    }
    // The call that takes the length byte never takes a packet byte as well.
    return KVR_FALSE;
  }
  if (Rs232ReceiveByte(&xcpCtoReqPacket[xcpCtoRxLength + 1u]) == KVR_TRUE) {
    xcpCtoRxLength++;
    if (xcpCtoRxLength == xcpCtoReqPacket[0]) {
      CpuMemCopy(reinterpret_cast<kvr_addr>(data), reinterpret_cast<kvr_addr>(&xcpCtoReqPacket[1]), xcpCtoRxLength);
      xcpCtoRxInProgress = KVR_FALSE;
      *len = xcpCtoRxLength;
      return KVR_TRUE;
    }
    return KVR_FALSE;
  }
  // The frame limit counts from the length byte and is looked at only when no byte is waiting.
  if (TimerElapsed(xcpCtoRxStartTime, TimerGet()) > RS232_CTO_RX_PACKET_TIMEOUT_MS) {
    xcpCtoRxInProgress = KVR_FALSE;
  }
  return KVR_FALSE;
}

#endif  // BOOT_COM_RS232_ENABLE
