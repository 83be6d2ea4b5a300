#include "boot.h"

// Placeholder until the flash driver lands.
void NvmInit(void) {}
void NvmReinit(void) {}
kvr_bool NvmWrite(kvr_addr addr, kvr_int32u len, kvr_int8u* data) {
  (void)addr;
  (void)len;
  (void)data;
  return KVR_FALSE;
}
kvr_bool NvmErase(kvr_addr addr, kvr_int32u len) {
  (void)addr;
  (void)len;
  return KVR_FALSE;
}
kvr_bool NvmVerifyChecksum(void) { return KVR_FALSE; }
kvr_addr NvmGetUserProgBaseAddress(void) { return 0x08002800u; }
kvr_bool NvmDone(void) { return KVR_FALSE; }
