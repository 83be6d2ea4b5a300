// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// The interface-neutral packet layer between the links and the XCP slave.
#ifndef KVR_COM_H
#define KVR_COM_H

#include "xcp.h"

#if (BOOT_COM_CAN_ENABLE > 0) && (BOOT_COM_CAN_RX_MAX_DATA >= BOOT_COM_RS232_RX_MAX_DATA || BOOT_COM_RS232_ENABLE == 0)
// Chosen when CAN is the only link or its packets are at least as long: CAN at 8 against RS232 at
// 64 takes the other branch and gives 64.
#define BOOT_COM_RX_MAX_DATA BOOT_COM_CAN_RX_MAX_DATA
#else
#define BOOT_COM_RX_MAX_DATA BOOT_COM_RS232_RX_MAX_DATA
#endif
#if (BOOT_COM_CAN_ENABLE > 0) && (BOOT_COM_CAN_TX_MAX_DATA >= BOOT_COM_RS232_TX_MAX_DATA || BOOT_COM_RS232_ENABLE == 0)
#define BOOT_COM_TX_MAX_DATA BOOT_COM_CAN_TX_MAX_DATA
#else
#define BOOT_COM_TX_MAX_DATA BOOT_COM_RS232_TX_MAX_DATA
#endif

typedef enum : kvr_int8u {
  COM_IF_RS232 = 0,
  COM_IF_CAN = 1,
  COM_IF_USB = 2,
  COM_IF_NET = 3,
  COM_IF_OTHER = 4,
} tComInterfaceId;

void ComInit(void);
void ComTask(void);
void ComFree(void);
void ComTransmitPacket(kvr_int8u* data, kvr_int16u len);
// The XCP slave bounds PROGRAM data and UPLOAD responses by this value: at 8, an UPLOAD returns at
// most 7 bytes after the packet identifier.
kvr_int16u ComGetActiveInterfaceMaxRxLen(void);
kvr_int16u ComGetActiveInterfaceMaxTxLen(void);
kvr_bool ComIsConnected(void);

#endif
