// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
#ifndef KVR_RS232_H
#define KVR_RS232_H

// Serial link interface; the 8-bit length caps a packet at 255 bytes.
void Rs232Init(void);
void Rs232TransmitPacket(kvr_int8u* data, kvr_int8u len);
kvr_bool Rs232ReceivePacket(kvr_int8u* data, kvr_int8u* len);
void Rs232Free(void);

#endif
