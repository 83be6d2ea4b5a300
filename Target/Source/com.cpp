#include "boot.h"

// Placeholder until the links and the XCP slave land.
void ComInit(void) { XcpInit(); }
void ComTask(void) {}
void ComFree(void) {}
void ComTransmitPacket(kvr_int8u* data, kvr_int16u len) {
  (void)data;
  (void)len;
  XcpPacketTransmitted();
}
kvr_int16u ComGetActiveInterfaceMaxRxLen(void) { return BOOT_COM_RX_MAX_DATA; }
kvr_int16u ComGetActiveInterfaceMaxTxLen(void) { return BOOT_COM_TX_MAX_DATA; }
kvr_bool ComIsConnected(void) { return XcpIsConnected() != KVR_FALSE ? KVR_TRUE : KVR_FALSE; }
