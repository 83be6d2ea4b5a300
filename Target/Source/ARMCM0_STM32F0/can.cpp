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

struct tCanBusTiming {
  kvr_int8u tseg1;  // quanta before the sample point, propagation segment included
  kvr_int8u tseg2;  // quanta after it
};

// Searched in order, so among exact solutions the fewest quanta per bit win; the sample point
// stays between 68 % and 78 %.
constexpr tCanBusTiming canTiming[] = {
    {5, 2},  {6, 2},  {6, 3},  {7, 3},  {8, 3},  {9, 3},  {9, 4},  {10, 4}, {11, 4},
    {12, 4}, {12, 5}, {13, 5}, {14, 5}, {15, 5}, {15, 6}, {16, 6}, {16, 7}, {16, 8},
};
ASSERT_CT(sizeof(canTiming) / sizeof(canTiming[0]) == 18);

// The search takes the speed in kbit/s as 16 bits.
ASSERT_CT(BOOT_COM_CAN_BAUDRATE / 1000u >= 1u && BOOT_COM_CAN_BAUDRATE / 1000u <= 0xFFFFu);

CAN_HandleTypeDef canHandle;
}  // namespace

// Private to the unit; external linkage only so that host tests can run the search on other speeds.
kvr_bool CanGetSpeedConfig(kvr_int16u baud, kvr_int16u* prescaler, kvr_int8u* tseg1, kvr_int8u* tseg2) {
  LL_RCC_ClocksTypeDef rccClocks;
  LL_RCC_GetSystemClocksFreq(&rccClocks);
  const kvr_int32u canClockFreqkHz = rccClocks.PCLK1_Frequency / 1000u;
  for (const tCanBusTiming& row : canTiming) {
    const kvr_int32u quanta = static_cast<kvr_int32u>(row.tseg1) + row.tseg2 + 1u;
    const kvr_int32u bitClocks = static_cast<kvr_int32u>(baud) * quanta;
    if (bitClocks == 0u || canClockFreqkHz % bitClocks != 0u) continue;
    const kvr_int32u quotient = canClockFreqkHz / bitClocks;
    *prescaler = static_cast<kvr_int16u>(quotient);
    if (quotient >= 1u && quotient <= 1024u) {
      *tseg1 = row.tseg1;
      *tseg2 = row.tseg2;
      return KVR_TRUE;
    }
  }
  return KVR_FALSE;
}

void CanInit(void) {
  kvr_int16u prescaler = 0;
  kvr_int8u tseg1 = 0, tseg2 = 0;
  const kvr_bool found = CanGetSpeedConfig(BOOT_COM_CAN_BAUDRATE / 1000u, &prescaler, &tseg1, &tseg2);
  ASSERT_RT(found == KVR_TRUE);

  canHandle.Instance = CAN_CHANNEL;
  canHandle.Init.Prescaler = prescaler;
  canHandle.Init.Mode = CAN_MODE_NORMAL;
  canHandle.Init.SyncJumpWidth = CAN_SJW_1TQ;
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
