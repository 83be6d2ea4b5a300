#include "boot.h"

// Placeholder until the RS232 transport lands.
void Rs232Init(void) {}
void Rs232TransmitPacket(kvr_int8u* data, kvr_int8u len) {
  (void)data;
  (void)len;
}
kvr_bool Rs232ReceivePacket(kvr_int8u* data, kvr_int8u* len) {
  (void)data;
  (void)len;
  return KVR_FALSE;
}
