// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
#ifndef KVR_CAN_H
#define KVR_CAN_H

void CanInit(void);
void CanTransmitPacket(kvr_int8u* data, kvr_int8u len);
kvr_bool CanReceivePacket(kvr_int8u* data, kvr_int8u* len);
void CanFree(void);

#endif
