// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// CAN transport: one XCP packet per classic data frame, requests on BOOT_COM_CAN_RX_MSG_ID and
// responses on BOOT_COM_CAN_TX_MSG_ID, the controller polled through our HAL-style operations.
#include "boot.h"
#include "can.h"
#include "can_hal.h"
#include "rcc_ll.h"

#if (BOOT_COM_CAN_ENABLE > 0)

namespace {
constexpr kvr_int32u CAN_MSG_TX_TIMEOUT_MS = 50u;
// Longest wait for the mailboxes to empty before the hand-over: a frame takes at most 0.3 ms at
// 500 kbit/s, and one that nobody acknowledges never leaves.
constexpr kvr_int32u CAN_FREE_TIMEOUT_MS = 10u;
constexpr CanBlock CAN_CHANNEL = CAN;

// What the controller's bit timing allows: 8 to 25 quanta a bit; segment 1 of at most 16 quanta;
// segment 2 of 2 to 8, at least the 2 quanta a node needs to process a sampled bit.
constexpr kvr_int32u CAN_MIN_QUANTA = 8u, CAN_MAX_QUANTA = 25u;
constexpr kvr_int32u CAN_MAX_TSEG1 = 16u, CAN_MIN_TSEG2 = 2u, CAN_MAX_TSEG2 = 8u;
// So a bit of any length leaves segment 1 at most 16 quanta with segment 2 within its range.
ASSERT_CT(CAN_MAX_QUANTA - 1u - CAN_MAX_TSEG1 <= CAN_MAX_TSEG2);

// CiA's recommended sample points, in per mille of the bit: 87.5 % up to 500 kbit/s, 80 % up to
// 800 kbit/s, 75 % above. The later the sample point, the longer the bus it leaves time for.
kvr_int32u CanSamplePointTarget(kvr_int16u baud) { return baud > 800u ? 750u : baud > 500u ? 800u : 875u; }

// The search takes the speed in kbit/s as 16 bits.
ASSERT_CT(BOOT_COM_CAN_BAUDRATE / 1000u >= 1u && BOOT_COM_CAN_BAUDRATE / 1000u <= 0xFFFFu);

CAN_HandleTypeDef canHandle;
}  // namespace

// Private to the unit; external linkage only so that host tests can run the search on other speeds.
// Of the timings that make the speed exactly from the clock, the one whose sample point lies
// nearest the recommended one; fewer quanta win a tie, as a quantum of jump width is then a larger
// share of the bit.
kvr_bool CanGetSpeedConfig(kvr_int16u baud, kvr_int16u* prescaler, kvr_int8u* tseg1, kvr_int8u* tseg2) {
  LL_RCC_ClocksTypeDef rccClocks;
  LL_RCC_GetSystemClocksFreq(&rccClocks);
  const kvr_int32u canClockFreqkHz = rccClocks.PCLK1_Frequency / 1000u;
  const kvr_int32u target = CanSamplePointTarget(baud);
  kvr_bool found = KVR_FALSE;
  // The best miss so far, as a fraction: best_miss / (1000 * best_quanta) of a bit.
  kvr_int32u best_miss = 0u, best_quanta = 1u;
  for (kvr_int32u quanta = CAN_MIN_QUANTA; quanta <= CAN_MAX_QUANTA; quanta++) {
    const kvr_int32u bitClocks = static_cast<kvr_int32u>(baud) * quanta;
    if (bitClocks == 0u || canClockFreqkHz % bitClocks != 0u) continue;
    const kvr_int32u quotient = canClockFreqkHz / bitClocks;
    if (quotient < 1u || quotient > 1024u) continue;
    kvr_int32u seg2 = (quanta * (1000u - target) + 500u) / 1000u;
    if (seg2 < CAN_MIN_TSEG2) seg2 = CAN_MIN_TSEG2;
    if (quanta - 1u - seg2 > CAN_MAX_TSEG1) seg2 = quanta - 1u - CAN_MAX_TSEG1;
    const kvr_int32u point = 1000u * (quanta - seg2), wanted = target * quanta;
    const kvr_int32u miss = point > wanted ? point - wanted : wanted - point;
    if (found == KVR_TRUE && miss * best_quanta >= best_miss * quanta) continue;
    found = KVR_TRUE;
    best_miss = miss;
    best_quanta = quanta;
    *prescaler = static_cast<kvr_int16u>(quotient);
    *tseg1 = static_cast<kvr_int8u>(quanta - 1u - seg2);
    *tseg2 = static_cast<kvr_int8u>(seg2);
  }
  return found;
}

void CanInit(void) {
  kvr_int16u prescaler = 0;
  kvr_int8u tseg1 = 0, tseg2 = 0;
  const kvr_bool found = CanGetSpeedConfig(BOOT_COM_CAN_BAUDRATE / 1000u, &prescaler, &tseg1, &tseg2);
  ASSERT_RT(found == KVR_TRUE);

  canHandle.Instance = CAN_CHANNEL;
  canHandle.Init.Prescaler = prescaler;
  canHandle.Init.Mode = CAN_MODE_NORMAL;
  // Segment 2 is never shorter than 2 quanta, so a jump width of 2 always fits: at the recommended
  // sample point of 16 quanta it is all that segment 2 allows, and each resynchronisation then makes
  // up twice the clock difference that one quantum would.
  canHandle.Init.SyncJumpWidth = CAN_SJW_2TQ;
  canHandle.Init.TimeSeg1 = static_cast<kvr_int32u>(tseg1 - 1u) << CAN_BTR_TS1_Pos;
  canHandle.Init.TimeSeg2 = static_cast<kvr_int32u>(tseg2 - 1u) << CAN_BTR_TS2_Pos;
  canHandle.Init.TimeTriggeredMode = DISABLE;
  // Nothing here ever restarts the controller: after a bus-off it must come back by itself.
  canHandle.Init.AutoBusOff = ENABLE;
  canHandle.Init.AutoWakeUp = DISABLE;
  canHandle.Init.AutoRetransmission = ENABLE;
  canHandle.Init.ReceiveFifoLocked = DISABLE;
  canHandle.Init.TransmitFifoPriority = DISABLE;
  (void)HAL_CAN_Init(&canHandle);

  // Only the standard identifier is compared, and IDE: remote frames pass, extended ones do not.
  const kvr_int32u rxMsgId = BOOT_COM_CAN_RX_MSG_ID;
  const kvr_int32u rxFilterId = rxMsgId << CAN_TI0R_STID_Pos;
  const kvr_int32u rxFilterMask = (0x7FFu << CAN_TI0R_STID_Pos) | CAN_ID_EXT;
  CAN_FilterTypeDef filterConfig;
  filterConfig.FilterIdHigh = rxFilterId >> 16;
  filterConfig.FilterIdLow = rxFilterId & 0xFFFFu;
  filterConfig.FilterMaskIdHigh = rxFilterMask >> 16;
  filterConfig.FilterMaskIdLow = rxFilterMask & 0xFFFFu;
  filterConfig.FilterFIFOAssignment = CAN_FILTER_FIFO0;
  filterConfig.FilterBank = 0u;
  filterConfig.FilterMode = CAN_FILTERMODE_IDMASK;
  filterConfig.FilterScale = CAN_FILTERSCALE_32BIT;
  filterConfig.FilterActivation = CAN_FILTER_ENABLE;
  filterConfig.SlaveStartFilterBank = 14u;
  (void)HAL_CAN_ConfigFilter(&canHandle, &filterConfig);

  (void)HAL_CAN_Start(&canHandle);
}

void CanTransmitPacket(kvr_int8u* data, kvr_int8u len) {
  const kvr_int32u txMsgId = BOOT_COM_CAN_TX_MSG_ID;
  CAN_TxHeaderTypeDef txMsgHeader;
  txMsgHeader.StdId = txMsgId;
  txMsgHeader.ExtId = 0u;
  txMsgHeader.IDE = CAN_ID_STD;
  txMsgHeader.RTR = CAN_RTR_DATA;
  txMsgHeader.DLC = len;
  txMsgHeader.TransmitGlobalTime = DISABLE;
  kvr_int32u txMsgMailbox = 0u;
  const HAL_StatusTypeDef txStatus = HAL_CAN_AddTxMessage(&canHandle, &txMsgHeader, data, &txMsgMailbox);
  if (txStatus != HAL_OK) return;  // no free mailbox, or the controller is not running

  const kvr_int32u start = TimerGet();
  // The test comes first: a frame that has already left costs no COP service.
  while (HAL_CAN_IsTxMessagePending(&canHandle, txMsgMailbox) != 0u) {
    CopService();
    if (TimerElapsed(start, TimerGet()) > CAN_MSG_TX_TIMEOUT_MS) {
      // Nobody took it. Left pending, it would go out (automatic retransmission) to a host that
      // comes back, ahead of the answer to that host's own command.
      (void)HAL_CAN_AbortTxRequest(&canHandle, txMsgMailbox);
      return;
    }
  }
}

void CanFree(void) {
  const kvr_int32u start = TimerGet();
  while (HAL_CAN_IsTxMessagePending(&canHandle, CAN_TX_MAILBOX0 | CAN_TX_MAILBOX1 | CAN_TX_MAILBOX2) != 0u) {
    CopService();
    if (TimerElapsed(start, TimerGet()) > CAN_FREE_TIMEOUT_MS) return;
  }
}

kvr_bool CanReceivePacket(kvr_int8u* data, kvr_int8u* len) {
  // A transceiver powered late, or in a standby that holds RXD low, keeps the controller off the bus
  // past the start's wait; the controller joins by itself once it sees the bus idle, and then the
  // link comes up here, on the next pass of the main loop.
  if (HAL_CAN_PollJoin(&canHandle) != HAL_OK) return KVR_FALSE;
  const kvr_int32u rxMsgId = BOOT_COM_CAN_RX_MSG_ID;
  CAN_RxHeaderTypeDef rxMsgHeader;
  if (HAL_CAN_GetRxMessage(&canHandle, CAN_RX_FIFO0, &rxMsgHeader, data) != HAL_OK) return KVR_FALSE;
  // IDE first: StdId is filled in for standard frames only. A remote frame or a frame of DLC 0
  // carries no command byte; its data registers still show the previous frame's, and taking them
  // would run the previous command again (a PROGRAM, at the next address).
  if (rxMsgHeader.IDE == CAN_ID_STD && rxMsgHeader.StdId == rxMsgId && rxMsgHeader.RTR == CAN_RTR_DATA &&
      rxMsgHeader.DLC > 0u) {
    *len = static_cast<kvr_int8u>(rxMsgHeader.DLC);
    return KVR_TRUE;
  }
  return KVR_FALSE;
}

#endif  // BOOT_COM_CAN_ENABLE
