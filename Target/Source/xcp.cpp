#include "boot.h"

// Placeholder until the XCP slave lands.
void XcpInit(void) {}
kvr_bool XcpIsConnected(void) { return KVR_FALSE; }
void XcpPacketReceived(kvr_int8u* data, kvr_int8u len) {
  (void)data;
  (void)len;
}
void XcpPacketTransmitted(void) {}
