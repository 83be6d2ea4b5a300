// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// XCP slave: the programming subset of protocol layer version 1.
#ifndef KVR_XCP_H
#define KVR_XCP_H

// Command codes.
inline constexpr kvr_int8u XCP_CMD_CONNECT = 0xFF;
inline constexpr kvr_int8u XCP_CMD_DISCONNECT = 0xFE;
inline constexpr kvr_int8u XCP_CMD_GET_STATUS = 0xFD;
inline constexpr kvr_int8u XCP_CMD_SYNCH = 0xFC;
inline constexpr kvr_int8u XCP_CMD_GET_ID = 0xFA;
// Has no case in the dispatcher, so a connected host gets XCP_ERR_CMD_UNKNOWN.
inline constexpr kvr_int8u XCP_CMD_GET_SEED = 0xF8;
inline constexpr kvr_int8u XCP_CMD_UNLOCK = 0xF7;
// Bytes 4 to 7 hold the address, low byte first: 00 28 00 08 gives 0x08002800.
inline constexpr kvr_int8u XCP_CMD_SET_MTA = 0xF6;
// One byte goes to the packet identifier, so an 8-byte limit allows at most 7 data bytes.
inline constexpr kvr_int8u XCP_CMD_UPLOAD = 0xF5;
inline constexpr kvr_int8u XCP_CMD_SHORT_UPLOAD = 0xF4;
inline constexpr kvr_int8u XCP_CMD_BUILD_CHECKSUM = 0xF3;
inline constexpr kvr_int8u XCP_CMD_DOWNLOAD = 0xF0;
inline constexpr kvr_int8u XCP_CMD_DOWLOAD_MAX = 0xEE;
inline constexpr kvr_int8u XCP_CMD_SET_CAL_PAGE = 0xEB;
inline constexpr kvr_int8u XCP_CMD_GET_CAL_PAGE = 0xEA;
inline constexpr kvr_int8u XCP_CMD_PROGRAM_START = 0xD2;
inline constexpr kvr_int8u XCP_CMD_PROGRAM_CLEAR = 0xD1;
// Code and size take two bytes, so an 8-byte limit leaves 6 for data; size 0 ends programming.
inline constexpr kvr_int8u XCP_CMD_PROGRAM = 0xD0;
// Answered only if the user program does not start.
inline constexpr kvr_int8u XCP_CMD_PROGRAM_RESET = 0xCF;
inline constexpr kvr_int8u XCP_CMD_PROGRAM_PREPARE = 0xCC;
// Carries no size byte: the packet must be full length, giving 7 data bytes with an 8-byte limit.
inline constexpr kvr_int8u XCP_CMD_PROGRAM_MAX = 0xC9;

// Packet identifiers of responses.
inline constexpr kvr_int8u XCP_PID_RES = 0xFF;
inline constexpr kvr_int8u XCP_PID_ERR = 0xFE;

// Error codes.
inline constexpr kvr_int8u XCP_ERR_CMD_SYNCH = 0x00;
// Replaces the answer to a command that has already run, when the previous response is still
// pending.
inline constexpr kvr_int8u XCP_ERR_CMD_BUSY = 0x10;
inline constexpr kvr_int8u XCP_ERR_CMD_UNKNOWN = 0x20;
inline constexpr kvr_int8u XCP_ERR_CMD_SYNTAX = 0x21;
inline constexpr kvr_int8u XCP_ERR_OUT_OF_RANGE = 0x22;
inline constexpr kvr_int8u XCP_ERR_ACCESS_LOCKED = 0x25;
inline constexpr kvr_int8u XCP_ERR_PAGE_NOT_VALID = 0x26;
inline constexpr kvr_int8u XCP_ERR_SEQUENCE = 0x29;
inline constexpr kvr_int8u XCP_ERR_GENERIC = 0x31;

// Resources.
inline constexpr kvr_int8u XCP_RES_PGM = 0x10;
inline constexpr kvr_int8u XCP_RES_STIM = 0x08;
inline constexpr kvr_int8u XCP_RES_DAQ = 0x04;
inline constexpr kvr_int8u XCP_RES_CALPAG = 0x01;

// CONNECT sends only the high byte, so 0x0100 is reported as 1.
inline constexpr kvr_int16u XCP_VERSION_PROTOCOL_LAYER = 0x0100;
inline constexpr kvr_int16u XCP_VERSION_TRANSPORT_LAYER = 0x0100;

// Checksum types.
inline constexpr kvr_int8u XCP_CS_ADD11 = 0x01;
inline constexpr kvr_int8u XCP_CS_ADD12 = 0x02;
inline constexpr kvr_int8u XCP_CS_ADD14 = 0x03;
inline constexpr kvr_int8u XCP_CS_ADD22 = 0x04;
inline constexpr kvr_int8u XCP_CS_ADD24 = 0x05;
inline constexpr kvr_int8u XCP_CS_ADD44 = 0x06;
inline constexpr kvr_int8u XCP_CS_CRC16 = 0x07;
inline constexpr kvr_int8u XCP_CS_CRC16CITT = 0x08;
inline constexpr kvr_int8u XCP_CS_CRC32 = 0x09;
inline constexpr kvr_int8u XCP_CS_USER = 0xFF;

// COMM_MODE_BASIC byte order bit: 0 for Intel order.
inline constexpr kvr_int8u XCP_MOTOROLA_FORMAT = BOOT_CPU_BYTE_ORDER_MOTOROLA;
inline constexpr kvr_int16u XCP_SEED_MAX_LEN = BOOT_XCP_SEED_MAX_LEN;
inline constexpr kvr_int16u XCP_KEY_MAX_LEN = BOOT_XCP_KEY_MAX_LEN;

// GET_ID points the MTA here and reports the length without the closing zero, 7, in one byte.
#define XCP_STATION_ID_STRING "Kavrion"

// The session state.
struct tXcpInfo {
  // While 0, every packet except CONNECT is dropped without an answer.
  kvr_int8u connected;
  kvr_int8u protection;
  kvr_int8u s_n_k_resource;
  kvr_int8u ctoData[64];  // the largest response on any link
  // Set before a response goes to the link and cleared by XcpPacketTransmitted.
  kvr_int8u ctoPending;
  // Bytes of ctoData to send; 0 sends nothing.
  kvr_int16s ctoLen;
  kvr_addr mta;  // the memory transfer address
};

void XcpInit(void);
kvr_bool XcpIsConnected(void);
// Needs len of at least 1, because data[0] is read before the length is checked.
void XcpPacketReceived(kvr_int8u* data, kvr_int8u len);
// The link must call this once a response is out, or each later command is answered busy.
void XcpPacketTransmitted(void);

#endif
