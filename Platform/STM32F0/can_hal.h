// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// Our HAL-style bxCAN operations: initialisation with the mode hand-shakes, one filter bank at a
// time, start, the transmit mailboxes and receive FIFO 0 or 1. Every operation works on a handle
// whose state says how far the controller has come.
#ifndef KVR_CAN_HAL_H
#define KVR_CAN_HAL_H

#include <cstdint>

#include "hal_def.h"
#include "regs_can.h"

enum FunctionalState : std::uint32_t {
  DISABLE = 0u,
  ENABLE = 1u,
};

// Longest wait for each mode hand-shake, in milliseconds.
inline constexpr std::uint32_t CAN_TIMEOUT_VALUE = 10u;

inline constexpr std::uint32_t CAN_MODE_NORMAL = 0u;
inline constexpr std::uint32_t CAN_SJW_1TQ = 0u << CAN_BTR_SJW_Pos;
inline constexpr std::uint32_t CAN_SJW_2TQ = 1u << CAN_BTR_SJW_Pos;
inline constexpr std::uint32_t CAN_SJW_3TQ = 2u << CAN_BTR_SJW_Pos;
inline constexpr std::uint32_t CAN_SJW_4TQ = 3u << CAN_BTR_SJW_Pos;

inline constexpr std::uint32_t CAN_ID_STD = 0u;
inline constexpr std::uint32_t CAN_ID_EXT = CAN_TI0R_IDE;
inline constexpr std::uint32_t CAN_RTR_DATA = 0u;
inline constexpr std::uint32_t CAN_RTR_REMOTE = CAN_TI0R_RTR;

inline constexpr std::uint32_t CAN_TX_MAILBOX0 = 1u << 0;
inline constexpr std::uint32_t CAN_TX_MAILBOX1 = 1u << 1;
inline constexpr std::uint32_t CAN_TX_MAILBOX2 = 1u << 2;
inline constexpr std::uint32_t CAN_RX_FIFO0 = 0u;
inline constexpr std::uint32_t CAN_RX_FIFO1 = 1u;

inline constexpr std::uint32_t CAN_FILTERMODE_IDMASK = 0u;
inline constexpr std::uint32_t CAN_FILTERMODE_IDLIST = 1u;
inline constexpr std::uint32_t CAN_FILTERSCALE_16BIT = 0u;
inline constexpr std::uint32_t CAN_FILTERSCALE_32BIT = 1u;
inline constexpr std::uint32_t CAN_FILTER_FIFO0 = 0u;
inline constexpr std::uint32_t CAN_FILTER_FIFO1 = 1u;
inline constexpr std::uint32_t CAN_FILTER_DISABLE = 0u;
inline constexpr std::uint32_t CAN_FILTER_ENABLE = 1u;

// Bits of the handle's ErrorCode.
inline constexpr std::uint32_t HAL_CAN_ERROR_NONE = 0u;
inline constexpr std::uint32_t HAL_CAN_ERROR_TIMEOUT = 1u << 17;
inline constexpr std::uint32_t HAL_CAN_ERROR_NOT_INITIALIZED = 1u << 18;
inline constexpr std::uint32_t HAL_CAN_ERROR_NOT_READY = 1u << 19;
inline constexpr std::uint32_t HAL_CAN_ERROR_PARAM = 1u << 21;

enum HAL_CAN_StateTypeDef : std::uint32_t {
  HAL_CAN_STATE_RESET = 0u,      // not initialised: the handle of a fresh start, all zero
  HAL_CAN_STATE_READY = 1u,      // initialised, in initialisation mode
  HAL_CAN_STATE_LISTENING = 2u,  // on the bus
  HAL_CAN_STATE_ERROR = 5u,      // a mode hand-shake of the initialisation timed out
  HAL_CAN_STATE_JOINING = 6u,    // started, but not on the bus yet when the start's wait ran out
};

struct CAN_InitTypeDef {
  std::uint32_t Prescaler;      // 1 to 1024
  std::uint32_t Mode;           // CAN_MODE_NORMAL
  std::uint32_t SyncJumpWidth;  // already in place: CAN_SJW_1TQ to CAN_SJW_4TQ
  std::uint32_t TimeSeg1;       // already in place: (tseg1 - 1) << CAN_BTR_TS1_Pos
  std::uint32_t TimeSeg2;       // already in place: (tseg2 - 1) << CAN_BTR_TS2_Pos
  FunctionalState TimeTriggeredMode;
  FunctionalState AutoBusOff;
  FunctionalState AutoWakeUp;
  FunctionalState AutoRetransmission;
  FunctionalState ReceiveFifoLocked;
  FunctionalState TransmitFifoPriority;
};

struct CAN_HandleTypeDef {
  CanBlock Instance;  // CAN
  CAN_InitTypeDef Init;
  HAL_CAN_StateTypeDef State;
  std::uint32_t ErrorCode;
};

struct CAN_FilterTypeDef {
  std::uint32_t FilterIdHigh;  // 32-bit scale: upper half of the identifier word; 16-bit: second identifier
  std::uint32_t FilterIdLow;
  std::uint32_t FilterMaskIdHigh;  // mask mode: the mask that goes with FilterIdHigh; list mode: an identifier
  std::uint32_t FilterMaskIdLow;
  std::uint32_t FilterFIFOAssignment;
  std::uint32_t FilterBank;  // 0 to 13
  std::uint32_t FilterMode;
  std::uint32_t FilterScale;
  std::uint32_t FilterActivation;
  std::uint32_t SlaveStartFilterBank;  // for chips with a second controller; ignored here
};

struct CAN_TxHeaderTypeDef {
  std::uint32_t StdId;
  std::uint32_t ExtId;
  std::uint32_t IDE;
  std::uint32_t RTR;
  std::uint32_t DLC;  // 0 to 15 as sent; 8 data bytes are copied whatever its value
  FunctionalState TransmitGlobalTime;
};

struct CAN_RxHeaderTypeDef {
  std::uint32_t StdId;
  std::uint32_t ExtId;
  std::uint32_t IDE;
  std::uint32_t RTR;
  std::uint32_t DLC;  // the code as received, 0 to 15
  std::uint32_t Timestamp;
  std::uint32_t FilterMatchIndex;
};

// The board's clock and pin set-up for the controller, called by the first HAL_CAN_Init. The
// default does nothing.
void HAL_CAN_MspInit(CAN_HandleTypeDef* hcan);

// Wakes the controller and puts it into initialisation mode (each hand-shake awaited at most
// CAN_TIMEOUT_VALUE ms), then writes the MCR options and BTR from Init.
HAL_StatusTypeDef HAL_CAN_Init(CAN_HandleTypeDef* hcan);
HAL_StatusTypeDef HAL_CAN_ConfigFilter(CAN_HandleTypeDef* hcan, const CAN_FilterTypeDef* sFilterConfig);
// Leaves initialisation mode and waits at most CAN_TIMEOUT_VALUE ms for the controller to join the
// bus: HAL_OK and the handle listening. When the wait runs out (the bus is not idle: a transceiver
// without power holds the controller's RX dominant), HAL_TIMEOUT and the handle joining: the
// controller goes on looking for the bus and joins by itself once it sees it idle.
HAL_StatusTypeDef HAL_CAN_Start(CAN_HandleTypeDef* hcan);
// Never waits. HAL_OK for a listening handle, and for a joining one whose controller has joined the
// bus since (it becomes listening); HAL_BUSY while it has not; HAL_ERROR for any other.
HAL_StatusTypeDef HAL_CAN_PollJoin(CAN_HandleTypeDef* hcan);
// Puts the header and 8 bytes of aData into a free mailbox and requests its transmission;
// *pTxMailbox receives the mailbox as CAN_TX_MAILBOXx.
HAL_StatusTypeDef HAL_CAN_AddTxMessage(CAN_HandleTypeDef* hcan, const CAN_TxHeaderTypeDef* pHeader,
                                       const std::uint8_t aData[8], std::uint32_t* pTxMailbox);
// Non-zero while any of the given mailboxes still holds an unsent frame.
std::uint32_t HAL_CAN_IsTxMessagePending(const CAN_HandleTypeDef* hcan, std::uint32_t TxMailboxes);
// Withdraws the frames of the given mailboxes that have not been sent; one on the bus right now
// still ends its attempt, and leaves if that attempt succeeds.
HAL_StatusTypeDef HAL_CAN_AbortTxRequest(CAN_HandleTypeDef* hcan, std::uint32_t TxMailboxes);
// Takes the oldest frame of the FIFO: its header, and the 8 data register bytes whatever the DLC.
HAL_StatusTypeDef HAL_CAN_GetRxMessage(CAN_HandleTypeDef* hcan, std::uint32_t RxFifo, CAN_RxHeaderTypeDef* pHeader,
                                       std::uint8_t aData[8]);

#endif
