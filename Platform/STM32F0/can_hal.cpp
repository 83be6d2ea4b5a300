// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
#include "can_hal.h"

#include "byte_order.h"
#include "hal.h"
#include "mmio.h"

namespace {
bool Running(const CAN_HandleTypeDef* hcan) {
  return hcan->State == HAL_CAN_STATE_READY || hcan->State == HAL_CAN_STATE_LISTENING;
}

// Waits until (MSR & mask) == want, at most CAN_TIMEOUT_VALUE ms on the HAL's tick.
bool AwaitMsr(std::uint32_t mask, std::uint32_t want) {
  // The unsigned difference stays right when the tick wraps: from 0xFFFFFFFE to 9 it is 11, which
  // is over the limit of 10. The tick has to advance during the wait, or the limit is never
  // reached.
  const std::uint32_t start = HAL_GetTick();
  while ((MmioRead32(CAN + CAN_MSR) & mask) != want) {
    if (HAL_GetTick() - start > CAN_TIMEOUT_VALUE) return false;
  }
  return true;
}

// ERROR makes Start and the frame calls refuse the handle. Only Init, which doesn't refuse any
// state, leads out of it.
HAL_StatusTypeDef TimedOut(CAN_HandleTypeDef* hcan) {
  hcan->ErrorCode |= HAL_CAN_ERROR_TIMEOUT;
  hcan->State = HAL_CAN_STATE_ERROR;
  return HAL_ERROR;
}

std::uint32_t OptionBit(FunctionalState on, std::uint32_t bit) { return on == ENABLE ? bit : 0u; }

// Inverse of LoadLe32: 0x44332211 becomes 0x11, 0x22, 0x33, 0x44.
void Bytes(std::uint32_t word, std::uint8_t* bytes) {
  for (unsigned i = 0; i < 4; i++) bytes[i] = static_cast<std::uint8_t>(word >> (8 * i));
}
}  // namespace

__attribute__((weak)) void HAL_CAN_MspInit(CAN_HandleTypeDef* hcan) { (void)hcan; }

HAL_StatusTypeDef HAL_CAN_Init(CAN_HandleTypeDef* hcan) {
  if (hcan == nullptr) return HAL_ERROR;
  // The register values are made before the hand-shake: a caller's set-up that the compiler sees
  // whole then folds into constants, rather than being read back from the handle after the wait.
  const CAN_InitTypeDef& init = hcan->Init;
  // AutoRetransmission is the one inverted option: NART switches retransmission off, so it is set
  // unless the caller enables the feature.
  const std::uint32_t options =
      OptionBit(init.TimeTriggeredMode, CAN_MCR_TTCM) | OptionBit(init.AutoBusOff, CAN_MCR_ABOM) |
      OptionBit(init.AutoWakeUp, CAN_MCR_AWUM) | (init.AutoRetransmission == ENABLE ? 0u : CAN_MCR_NART) |
      OptionBit(init.ReceiveFifoLocked, CAN_MCR_RFLM) | OptionBit(init.TransmitFifoPriority, CAN_MCR_TXFP);
  // BTR holds the prescaler less one, so 1 to 1024 becomes 0 to 1023. The other fields are
  // combined unshifted and must already be in position.
  const std::uint32_t btr = init.Mode | init.SyncJumpWidth | init.TimeSeg1 | init.TimeSeg2 | (init.Prescaler - 1u);
  // Runs before the first register access, so that it can switch on the controller's clock. A
  // later Init of the same handle skips it, as State is no longer RESET.
  if (hcan->State == HAL_CAN_STATE_RESET) HAL_CAN_MspInit(hcan);
  // Initialisation requested and sleep left in one write: SLEEP cleared alone would put the
  // controller on the bus in normal mode, with the reset BTR (6 Mbit/s at 48 MHz), until INRQ came.
  MmioModify32(CAN + CAN_MCR, CAN_MCR_SLEEP | CAN_MCR_INRQ, CAN_MCR_INRQ);
  if (!AwaitMsr(CAN_MSR_INAK | CAN_MSR_SLAK, CAN_MSR_INAK)) return TimedOut(hcan);

  MmioModify32(CAN + CAN_MCR, CAN_MCR_TTCM | CAN_MCR_ABOM | CAN_MCR_AWUM | CAN_MCR_NART | CAN_MCR_RFLM | CAN_MCR_TXFP,
               options);
  // The hardware accepts BTR writes only in initialisation mode, hence after the wait for INAK.
  // The controller stays in that mode until HAL_CAN_Start.
  MmioWrite32(CAN + CAN_BTR, btr);

  hcan->ErrorCode = HAL_CAN_ERROR_NONE;
  hcan->State = HAL_CAN_STATE_READY;
  return HAL_OK;
}

HAL_StatusTypeDef HAL_CAN_ConfigFilter(CAN_HandleTypeDef* hcan, const CAN_FilterTypeDef* f) {
  if (!Running(hcan)) {
    hcan->ErrorCode |= HAL_CAN_ERROR_NOT_INITIALIZED;
    return HAL_ERROR;
  }
  if (f->FilterBank >= CAN_FILTER_BANKS) {
    hcan->ErrorCode |= HAL_CAN_ERROR_PARAM;
    return HAL_ERROR;
  }
  const std::uint32_t bank = 1u << f->FilterBank;
  // The bank's FiR1 and, a word on, its FiR2.
  constexpr std::uint32_t kF0R1 = (CAN + CAN_F0R1).addr;
  const std::uint32_t fr1 = kF0R1 + f->FilterBank * CAN_FILTER_STRIDE;
  const MmioReg r1{fr1}, r2{fr1 + 4u};
  // Drops the upper bits of the handle's 32-bit fields, which would otherwise spill into the other
  // half of the register.
  auto half = [](std::uint32_t v) { return v & 0xFFFFu; };

  // FINIT opens the filter registers for changes and stops reception on all banks until it is
  // cleared below. The bank itself is also deactivated while its values change.
  MmioSetBits32(CAN + CAN_FMR, CAN_FMR_FINIT);
  MmioClearBits32(CAN + CAN_FA1R, bank);
  if (f->FilterScale == CAN_FILTERSCALE_16BIT) {
    MmioClearBits32(CAN + CAN_FS1R, bank);
    // At 16-bit scale each register holds a pair: FilterIdLow 0x2460 with FilterMaskIdLow 0xFFE0
    // gives 0xFFE02460.
    MmioWrite32(r1, half(f->FilterMaskIdLow) << 16 | half(f->FilterIdLow));
    MmioWrite32(r2, half(f->FilterMaskIdHigh) << 16 | half(f->FilterIdHigh));
  } else {
    MmioSetBits32(CAN + CAN_FS1R, bank);
    // At 32-bit scale the first register is the whole identifier and the second its mask or
    // another identifier: FilterIdHigh 0x2460 with FilterIdLow 0 gives 0x24600000.
    MmioWrite32(r1, half(f->FilterIdHigh) << 16 | half(f->FilterIdLow));
    MmioWrite32(r2, half(f->FilterMaskIdHigh) << 16 | half(f->FilterMaskIdLow));
  }
  if (f->FilterMode == CAN_FILTERMODE_IDLIST) MmioSetBits32(CAN + CAN_FM1R, bank);
  else MmioClearBits32(CAN + CAN_FM1R, bank);
  if (f->FilterFIFOAssignment == CAN_FILTER_FIFO1) MmioSetBits32(CAN + CAN_FFA1R, bank);
  else MmioClearBits32(CAN + CAN_FFA1R, bank);
  // Comes after scale, mode and FIFO are set; without CAN_FILTER_ENABLE the bank stays off from
  // the clear above.
  if (f->FilterActivation == CAN_FILTER_ENABLE) MmioSetBits32(CAN + CAN_FA1R, bank);
  MmioClearBits32(CAN + CAN_FMR, CAN_FMR_FINIT);
  return HAL_OK;
}

HAL_StatusTypeDef HAL_CAN_Start(CAN_HandleTypeDef* hcan) {
  if (hcan->State != HAL_CAN_STATE_READY) {
    hcan->ErrorCode |= HAL_CAN_ERROR_NOT_READY;
    return HAL_ERROR;
  }
  hcan->State = HAL_CAN_STATE_LISTENING;
  MmioClearBits32(CAN + CAN_MCR, CAN_MCR_INRQ);
  if (!AwaitMsr(CAN_MSR_INAK, 0u)) {
    hcan->ErrorCode |= HAL_CAN_ERROR_TIMEOUT;
    hcan->State = HAL_CAN_STATE_JOINING;
    return HAL_TIMEOUT;
  }
  hcan->ErrorCode = HAL_CAN_ERROR_NONE;
  return HAL_OK;
}

HAL_StatusTypeDef HAL_CAN_PollJoin(CAN_HandleTypeDef* hcan) {
  if (hcan->State == HAL_CAN_STATE_LISTENING) return HAL_OK;
  if (hcan->State != HAL_CAN_STATE_JOINING) return HAL_ERROR;
  if ((MmioRead32(CAN + CAN_MSR) & CAN_MSR_INAK) != 0u) return HAL_BUSY;
  hcan->ErrorCode = HAL_CAN_ERROR_NONE;
  hcan->State = HAL_CAN_STATE_LISTENING;
  return HAL_OK;
}

HAL_StatusTypeDef HAL_CAN_AddTxMessage(CAN_HandleTypeDef* hcan, const CAN_TxHeaderTypeDef* h,
                                       const std::uint8_t aData[8], std::uint32_t* pTxMailbox) {
  if (!Running(hcan)) {
    hcan->ErrorCode |= HAL_CAN_ERROR_NOT_INITIALIZED;
    return HAL_ERROR;
  }
  const bool extended = h->IDE == CAN_ID_EXT;
  // The limits are 29 and 11 bits; a larger identifier would lose its top bits in the shift below.
  if (h->DLC > CAN_TDT0R_DLC_Msk || (extended ? h->ExtId > 0x1FFFFFFFu : h->StdId > 0x7FFu)) {
    hcan->ErrorCode |= HAL_CAN_ERROR_PARAM;
    return HAL_ERROR;
  }
  const std::uint32_t tsr = MmioRead32(CAN + CAN_TSR);
  if ((tsr & CAN_TSR_TME_Msk) == 0u) {
    hcan->ErrorCode |= HAL_CAN_ERROR_PARAM;  // every mailbox holds a frame
    return HAL_ERROR;
  }
  // CODE names the next free mailbox while one is free.
  const std::uint32_t box = (tsr & CAN_TSR_CODE_Msk) >> CAN_TSR_CODE_Pos;
  // CODE is two bits wide and could read 3, which names no mailbox; box is used for register
  // addresses below.
  if (box >= CAN_TX_MAILBOXES) {
    hcan->ErrorCode |= HAL_CAN_ERROR_PARAM;
    return HAL_ERROR;
  }
  *pTxMailbox = 1u << box;
  auto mailbox = [box](CanReg reg) { return MmioNth(CAN + reg, box, CAN_MAILBOX_STRIDE); };
  // A standard identifier sits in the top 11 bits: 0x123 becomes 0x24600000.
  const std::uint32_t id = extended ? h->ExtId << CAN_TI0R_EXID_Pos | CAN_TI0R_IDE : h->StdId << CAN_TI0R_STID_Pos;
  MmioWrite32(mailbox(CAN_TI0R), id | (h->RTR & CAN_TI0R_RTR));
  MmioWrite32(mailbox(CAN_TDT0R), h->DLC | (h->TransmitGlobalTime == ENABLE ? CAN_TDT0R_TGT : 0u));
  MmioWrite32(mailbox(CAN_TDL0R), LoadLe32(aData));
  MmioWrite32(mailbox(CAN_TDH0R), LoadLe32(aData + 4));
  // Requested last, because the mailbox belongs to the hardware from here on and must already hold
  // its length and data.
  MmioSetBits32(mailbox(CAN_TI0R), CAN_TI0R_TXRQ);
  return HAL_OK;
}

std::uint32_t HAL_CAN_IsTxMessagePending(const CAN_HandleTypeDef* hcan, std::uint32_t TxMailboxes) {
  if (!Running(hcan)) return 0u;
  // TME bits are set for empty mailboxes, so one clear bit among those asked for gives 1. The
  // result is also 0 when the handle isn't running, so 0 alone doesn't prove that a frame was
  // sent.
  const std::uint32_t empty = TxMailboxes << CAN_TSR_TME_Pos;
  return (MmioRead32(CAN + CAN_TSR) & empty) != empty ? 1u : 0u;
}

HAL_StatusTypeDef HAL_CAN_AbortTxRequest(CAN_HandleTypeDef* hcan, std::uint32_t TxMailboxes) {
  if (!Running(hcan)) {
    hcan->ErrorCode |= HAL_CAN_ERROR_NOT_INITIALIZED;
    return HAL_ERROR;
  }
  // TxMailboxes 5 requests an abort of mailboxes 0 and 2. The call doesn't wait for the outcome;
  // HAL_CAN_IsTxMessagePending tells when they are empty.
  const std::uint32_t abort = ((TxMailboxes & CAN_TX_MAILBOX0) != 0u ? CAN_TSR_ABRQ0 : 0u) |
                              ((TxMailboxes & CAN_TX_MAILBOX1) != 0u ? CAN_TSR_ABRQ1 : 0u) |
                              ((TxMailboxes & CAN_TX_MAILBOX2) != 0u ? CAN_TSR_ABRQ2 : 0u);
  // A plain write: the other bits of TSR clear when written with 1.
  MmioWrite32(CAN + CAN_TSR, abort);
  return HAL_OK;
}

HAL_StatusTypeDef HAL_CAN_GetRxMessage(CAN_HandleTypeDef* hcan, std::uint32_t RxFifo, CAN_RxHeaderTypeDef* pHeader,
                                       std::uint8_t aData[8]) {
  if (!Running(hcan)) {
    hcan->ErrorCode |= HAL_CAN_ERROR_NOT_INITIALIZED;
    return HAL_ERROR;
  }
  if (RxFifo > CAN_RX_FIFO1) {
    hcan->ErrorCode |= HAL_CAN_ERROR_PARAM;
    return HAL_ERROR;
  }
  const MmioReg rfr = MmioNth(CAN + CAN_RF0R, RxFifo, 4u);
  auto fifo = [RxFifo](CanReg reg) { return MmioNth(CAN + reg, RxFifo, CAN_MAILBOX_STRIDE); };
  if ((MmioRead32(rfr) & CAN_RF0R_FMP0_Msk) == 0u) {
    hcan->ErrorCode |= HAL_CAN_ERROR_PARAM;  // the FIFO is empty
    return HAL_ERROR;
  }
  // The frame's registers are all read before the release at the end, which lets the next frame
  // take their place.
  const std::uint32_t rir = MmioRead32(fifo(CAN_RI0R)), rdtr = MmioRead32(fifo(CAN_RDT0R));
  pHeader->IDE = rir & CAN_TI0R_IDE;
  // Only the identifier that matches IDE is written; the other field keeps what the caller had in
  // it.
  if (pHeader->IDE == CAN_ID_STD) pHeader->StdId = rir >> CAN_TI0R_STID_Pos;
  else pHeader->ExtId = rir >> CAN_TI0R_EXID_Pos;
  pHeader->RTR = rir & CAN_TI0R_RTR;
  pHeader->DLC = rdtr & CAN_TDT0R_DLC_Msk;
  pHeader->FilterMatchIndex = (rdtr >> CAN_RDT0R_FMI_Pos) & 0xFFu;
  pHeader->Timestamp = rdtr >> CAN_RDT0R_TIME_Pos;
  Bytes(MmioRead32(fifo(CAN_RDL0R)), aData);
  Bytes(MmioRead32(fifo(CAN_RDH0R)), aData + 4);
  // Only the release bit: FULL and FOVR clear when written with 1, so no read-modify-write here.
  MmioWrite32(rfr, CAN_RF0R_RFOM0);
  return HAL_OK;
}
