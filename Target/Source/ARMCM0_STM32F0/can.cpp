#include "boot.h"

// Placeholder until the CAN transport lands: the link receives nothing.
void CanInit(void) {}
void CanTransmitPacket(kvr_int8u* data, kvr_int8u len) {
  (void)data;
  (void)len;
}
kvr_bool CanReceivePacket(kvr_int8u* data, kvr_int8u* len) {
  (void)data;
  (void)len;
  return KVR_FALSE;
}
