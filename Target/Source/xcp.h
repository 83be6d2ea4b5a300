// XCP slave: the programming subset of protocol layer version 1.
#ifndef KVR_XCP_H
#define KVR_XCP_H

void XcpInit(void);
kvr_bool XcpIsConnected(void);
void XcpPacketReceived(kvr_int8u* data, kvr_int8u len);
void XcpPacketTransmitted(void);

#endif
