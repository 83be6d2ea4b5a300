// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// The only way into non-volatile memory.
#ifndef KVR_NVM_H
#define KVR_NVM_H

#define KVR_NVM_ERROR (0x00)
#define KVR_NVM_OKAY (0x01)
#define KVR_NVM_NOT_IN_RANGE (0x02)

void NvmInit(void);
void NvmReinit(void);
kvr_bool NvmWrite(kvr_addr addr, kvr_int32u len, kvr_int8u* data);
kvr_bool NvmErase(kvr_addr addr, kvr_int32u len);
kvr_bool NvmVerifyChecksum(void);
kvr_addr NvmGetUserProgBaseAddress(void);
// A PROGRAM command of size 0 ends in this call, and KVR_FALSE turns its answer into
// XCP_ERR_GENERIC.
kvr_bool NvmDone(void);

#endif
