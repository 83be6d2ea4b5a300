// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// The packet layer between the links and the XCP slave: polls the links, answers on the link the
// host used last, and tells the XCP slave the packet limits of that link.
#include "boot.h"
#include "can.h"
#include "rs232.h"

// A link that the configuration leaves out is neither set up nor polled, and none of its code is
// in the image.

namespace {
// The one receive buffer of both links. Aligned: the XCP slave reads its 32-bit fields.
alignas(4) kvr_int8u xcpCtoReqPacket[BOOT_COM_RX_MAX_DATA];
// Not zero at reset: no link is active before ComInit.
tComInterfaceId comActiveInterface = COM_IF_OTHER;
}  // namespace

void ComInit(void) {
  XcpInit();
#if (BOOT_COM_CAN_ENABLE > 0)
  CanInit();
  comActiveInterface = COM_IF_CAN;
#endif
#if (BOOT_COM_RS232_ENABLE > 0)
  Rs232Init();
  comActiveInterface = COM_IF_RS232;
#endif
}

void ComTask(void) {
  kvr_int8u xcpPacketLen = 0u;
  // Each link delivers at most one packet per pass, CAN first; the active interface switches before
  // the packet is handed over, so the response leaves on the link that carried the command.
#if (BOOT_COM_CAN_ENABLE > 0)
  if (CanReceivePacket(&xcpCtoReqPacket[0], &xcpPacketLen) == KVR_TRUE) {
    comActiveInterface = COM_IF_CAN;
    XcpPacketReceived(&xcpCtoReqPacket[0], xcpPacketLen);
  }
#endif
#if (BOOT_COM_RS232_ENABLE > 0)
  if (Rs232ReceivePacket(&xcpCtoReqPacket[0], &xcpPacketLen) == KVR_TRUE) {
    comActiveInterface = COM_IF_RS232;
    XcpPacketReceived(&xcpCtoReqPacket[0], xcpPacketLen);
  }
#endif
}

void ComTransmitPacket(kvr_int8u* data, kvr_int16u len) {
#if (BOOT_COM_CAN_ENABLE > 0)
  if (comActiveInterface == COM_IF_CAN) {
    CanTransmitPacket(data, static_cast<kvr_int8u>(len));
  }
#endif
#if (BOOT_COM_RS232_ENABLE > 0)
  if (comActiveInterface == COM_IF_RS232) {
    Rs232TransmitPacket(data, static_cast<kvr_int8u>(len));
  }
#endif
  // Also when no link sent it: the XCP slave must not stay waiting for a response that went nowhere.
  XcpPacketTransmitted();
}

// Interfaces that are not built in have equal limits (0), so some branches look alike.
kvr_int16u ComGetActiveInterfaceMaxRxLen(void) {
  switch (comActiveInterface) {
    case COM_IF_RS232: return BOOT_COM_RS232_RX_MAX_DATA;
    case COM_IF_CAN: return BOOT_COM_CAN_RX_MAX_DATA;
    case COM_IF_USB: return BOOT_COM_USB_RX_MAX_DATA;  // NOLINT(bugprone-branch-clone)
    case COM_IF_NET: return BOOT_COM_NET_RX_MAX_DATA;
    default: return BOOT_COM_RX_MAX_DATA;
  }
}

kvr_int16u ComGetActiveInterfaceMaxTxLen(void) {
  switch (comActiveInterface) {
    case COM_IF_RS232: return BOOT_COM_RS232_TX_MAX_DATA;
    case COM_IF_CAN: return BOOT_COM_CAN_TX_MAX_DATA;
    case COM_IF_USB: return BOOT_COM_USB_TX_MAX_DATA;  // NOLINT(bugprone-branch-clone)
    case COM_IF_NET: return BOOT_COM_NET_TX_MAX_DATA;
    default: return BOOT_COM_TX_MAX_DATA;
  }
}

kvr_bool ComIsConnected(void) { return XcpIsConnected() != KVR_FALSE ? KVR_TRUE : KVR_FALSE; }

// The hand-over resets both controllers: the answer still on its way (to DISCONNECT, or to the
// command that asked for the start) must be out first, or the host loses its end.
void ComFree(void) {
#if (BOOT_COM_CAN_ENABLE > 0)
  CanFree();
#endif
#if (BOOT_COM_RS232_ENABLE > 0)
  Rs232Free();
#endif
}
