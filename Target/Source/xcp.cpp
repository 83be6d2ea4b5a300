// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// XCP slave: session, command dispatch, responses, and the memory and programming commands.
#include "boot.h"
#include "byte_order.h"
#include "mmio.h"

// Private to the unit; external linkage only so that host tests can force a pending response.
tXcpInfo xcpInfo;

namespace {
const kvr_int8s xcpStationId[] = XCP_STATION_ID_STRING;
constexpr kvr_int8u kStationIdLen = sizeof(xcpStationId) - 1u;  // the closing zero is not counted
constexpr kvr_int32u XCP_CHECKSUM_PIECE = 256u;

kvr_int16s XcpMaxCto(void) { return static_cast<kvr_int16s>(ComGetActiveInterfaceMaxRxLen()); }

// The host may point the MTA anywhere; a read outside readable memory would fault the core and leave
// the bootloader dead until reset. The station identifier is always readable: on the host build it
// lies in host memory, outside the chip's map.
kvr_bool XcpIsReadableRange(kvr_addr addr, kvr_int32u len) {
  const auto id = reinterpret_cast<kvr_addr>(&xcpStationId[0]);
  if (addr >= id && addr - id <= sizeof(xcpStationId) && len <= sizeof(xcpStationId) - (addr - id)) {
    return KVR_TRUE;
  }
  return CpuIsReadableRange(addr, len);
}

void XcpSetCtoError(kvr_int8u error) {
  xcpInfo.ctoData[0] = XCP_PID_ERR;
  xcpInfo.ctoData[1] = error;
  xcpInfo.ctoLen = 2;
}

void XcpTransmitPacket(kvr_int8u* data, kvr_int16s len) {
  xcpInfo.ctoPending = 1u;
  ComTransmitPacket(data, static_cast<kvr_int16u>(len));
}

// A service point before every XCP_CHECKSUM_PIECE bytes summed, some 30 us apart.
kvr_int8u XcpComputeChecksum(kvr_addr address, kvr_int32u length, kvr_int32u* checksum) {
  kvr_int8u sum = 0u;
  for (kvr_int32u i = 0u; i < length; i++) {
    if (i % XCP_CHECKSUM_PIECE == 0u) CopService();
    sum = static_cast<kvr_int8u>(sum + MmioRead8(address + i));
  }
  *checksum = sum;
  return XCP_CS_ADD11;
}

void XcpCmdConnect(kvr_int8u* data) {
  (void)data;  // the connection mode is not examined
  xcpInfo.connected = 1u;
  xcpInfo.protection = 0u;
  xcpInfo.ctoData[0] = XCP_PID_RES;
  xcpInfo.ctoData[1] = XCP_RES_PGM;
  xcpInfo.ctoData[2] = XCP_MOTOROLA_FORMAT;  // byte granularity, no slave block mode, no optional data
  xcpInfo.ctoData[3] = static_cast<kvr_int8u>(ComGetActiveInterfaceMaxRxLen());
  const kvr_int16u maxTx = ComGetActiveInterfaceMaxTxLen();
  xcpInfo.ctoData[4] = static_cast<kvr_int8u>(maxTx & 0xFFu);
  xcpInfo.ctoData[5] = static_cast<kvr_int8u>(maxTx >> 8);
  xcpInfo.ctoData[6] = static_cast<kvr_int8u>(XCP_VERSION_PROTOCOL_LAYER >> 8);
  xcpInfo.ctoData[7] = static_cast<kvr_int8u>(XCP_VERSION_TRANSPORT_LAYER >> 8);
  xcpInfo.ctoLen = 8;
  // The new connection starts with empty write buffers; what the previous one had acknowledged
  // is programmed first, or its loss keeps the image from being signed.
  NvmReinit();
}

void XcpCmdDisconnect(kvr_int8u* data) {
  (void)data;
  xcpInfo.connected = 0u;
  xcpInfo.protection = 0u;
  xcpInfo.ctoData[0] = XCP_PID_RES;
  xcpInfo.ctoLen = 1;
}

void XcpCmdGetStatus(kvr_int8u* data) {
  (void)data;
  xcpInfo.ctoData[0] = XCP_PID_RES;
  xcpInfo.ctoData[1] = 0u;  // session status
  xcpInfo.ctoData[2] = xcpInfo.protection;
  xcpInfo.ctoData[3] = 0u;
  xcpInfo.ctoData[4] = 0u;  // session configuration id
  xcpInfo.ctoData[5] = 0u;
  xcpInfo.ctoLen = 6;
}

void XcpCmdSynch(kvr_int8u* data) {
  (void)data;
  XcpSetCtoError(XCP_ERR_CMD_SYNCH);
}

void XcpCmdGetId(kvr_int8u* data) {
  (void)data;  // the requested identification type is not examined
  xcpInfo.mta = reinterpret_cast<kvr_addr>(&xcpStationId[0]);
  xcpInfo.ctoData[0] = XCP_PID_RES;
  xcpInfo.ctoData[1] = 0u;  // mode: read the identification with UPLOAD from the MTA
  xcpInfo.ctoData[2] = 0u;
  xcpInfo.ctoData[3] = 0u;
  xcpInfo.ctoData[4] = kStationIdLen;
  xcpInfo.ctoData[5] = 0u;
  xcpInfo.ctoData[6] = 0u;
  xcpInfo.ctoData[7] = 0u;
  xcpInfo.ctoLen = 8;
}

void XcpCmdSetMta(kvr_int8u* data) {
  xcpInfo.mta = LoadLe32(&data[4]);
  xcpInfo.ctoData[0] = XCP_PID_RES;
  xcpInfo.ctoLen = 1;
}

#if (BOOT_XCP_UPLOAD_ENABLE > 0)
// Answers n bytes read from addr, then leaves the MTA after them; more than a response holds, or
// memory that cannot be read, is out of range and leaves the MTA where it was.
void XcpUploadFrom(kvr_addr addr, kvr_int8u n) {
  if (n >= XcpMaxCto() || XcpIsReadableRange(addr, n) == KVR_FALSE) {
    XcpSetCtoError(XCP_ERR_OUT_OF_RANGE);
    return;
  }
  CpuMemCopy(reinterpret_cast<kvr_addr>(&xcpInfo.ctoData[1]), addr, n);
  xcpInfo.ctoData[0] = XCP_PID_RES;
  xcpInfo.mta = addr + n;
  xcpInfo.ctoLen = static_cast<kvr_int16s>(n + 1);
}

void XcpCmdUpload(kvr_int8u* data) { XcpUploadFrom(xcpInfo.mta, data[1]); }

// The MTA moves only when the read is served.
void XcpCmdShortUpload(kvr_int8u* data) { XcpUploadFrom(LoadLe32(&data[4]), data[1]); }
#endif

void XcpCmdBuildCheckSum(kvr_int8u* data) {
  const kvr_int32u size = LoadLe32(&data[4]);
  if (XcpIsReadableRange(xcpInfo.mta, size) == KVR_FALSE) {
    XcpSetCtoError(XCP_ERR_OUT_OF_RANGE);
    return;
  }
  kvr_int32u checksum = 0u;
  xcpInfo.ctoData[0] = XCP_PID_RES;
  xcpInfo.ctoData[1] = XcpComputeChecksum(xcpInfo.mta, size, &checksum);
  xcpInfo.ctoData[2] = 0u;
  xcpInfo.ctoData[3] = 0u;
  StoreLe32(&xcpInfo.ctoData[4], checksum);
  xcpInfo.ctoLen = 8;
}

void XcpCmdProgramStart(kvr_int8u* data) {
  (void)data;
  xcpInfo.ctoData[0] = XCP_PID_RES;
  xcpInfo.ctoData[1] = 0u;
  xcpInfo.ctoData[2] = 0u;  // COMM_MODE_PGM: no block modes, not interleaved
  xcpInfo.ctoData[3] = static_cast<kvr_int8u>(ComGetActiveInterfaceMaxRxLen());
  xcpInfo.ctoData[4] = 0u;  // MAX_BS_PGM
  xcpInfo.ctoData[5] = 0u;  // MIN_ST_PGM
  xcpInfo.ctoData[6] = 0u;  // QUEUE_SIZE_PGM
  xcpInfo.ctoLen = 7;
}

void XcpCmdProgramClear(kvr_int8u* data) {
  // The mode byte is not examined: the range is always absolute from the MTA.
  if (NvmErase(xcpInfo.mta, LoadLe32(&data[4])) == KVR_FALSE) {
    XcpSetCtoError(XCP_ERR_GENERIC);
    return;
  }
  xcpInfo.ctoData[0] = XCP_PID_RES;
  xcpInfo.ctoLen = 1;
}

void XcpCmdProgram(kvr_int8u* data) {
  const kvr_int8u n = data[1];
  if (XcpMaxCto() - 1 <= static_cast<kvr_int16s>(n)) {
    XcpSetCtoError(XCP_ERR_OUT_OF_RANGE);
    return;
  }
  xcpInfo.ctoData[0] = XCP_PID_RES;
  xcpInfo.ctoLen = 1;
  if (n == 0u) {
    // Size 0 ends the programming sequence.
    if (NvmDone() == KVR_FALSE) XcpSetCtoError(XCP_ERR_GENERIC);
    return;
  }
  if (NvmWrite(xcpInfo.mta, n, &data[2]) == KVR_FALSE) {
    XcpSetCtoError(XCP_ERR_GENERIC);
    return;
  }
  xcpInfo.mta += n;
}

void XcpCmdProgramMax(kvr_int8u* data) {
  const auto n = static_cast<kvr_int32u>(XcpMaxCto() - 1);
  if (NvmWrite(xcpInfo.mta, n, &data[1]) == KVR_FALSE) {
    XcpSetCtoError(XCP_ERR_GENERIC);
    return;
  }
  xcpInfo.ctoData[0] = XCP_PID_RES;
  xcpInfo.mta += n;
  xcpInfo.ctoLen = 1;
}

void XcpCmdProgramReset(kvr_int8u* data) {
  (void)data;
  // Does not come back when the user program starts.
  CpuStartUserProgram();
  xcpInfo.ctoData[0] = XCP_PID_RES;
  xcpInfo.ctoLen = 1;
}

void XcpCmdProgramPrepare(kvr_int8u* data) {
  (void)data;
  XcpSetCtoError(XCP_ERR_GENERIC);
}
// The bytes a command's parameters take. A shorter packet would have the command act on what an
// earlier packet left in the buffer: a CAN frame D0 06 of DLC 2 would program four stale bytes.
kvr_int16s XcpCommandLength(const kvr_int8u* data, kvr_int8u len) {
  const kvr_int8u code = data[0];
  if (code == XCP_CMD_SET_MTA || code == XCP_CMD_BUILD_CHECKSUM || code == XCP_CMD_PROGRAM_CLEAR ||
      (BOOT_XCP_UPLOAD_ENABLE > 0 && code == XCP_CMD_SHORT_UPLOAD)) {
    return 8;
  }
  if (code == XCP_CMD_PROGRAM_MAX) return XcpMaxCto();
  if (code == XCP_CMD_PROGRAM || (BOOT_XCP_UPLOAD_ENABLE > 0 && code == XCP_CMD_UPLOAD)) {
    // A PROGRAM size no packet of the link can carry is answered out of range by the command.
    if (code == XCP_CMD_PROGRAM && len >= 2u && static_cast<kvr_int16s>(data[1]) < XcpMaxCto() - 1) {
      return static_cast<kvr_int16s>(2 + data[1]);
    }
    return 2;
  }
  return 1;
}
}  // namespace

void XcpInit(void) {
  xcpInfo.ctoPending = 0u;
  xcpInfo.mta = 0u;
  xcpInfo.ctoLen = 0;
  xcpInfo.connected = 0u;
  xcpInfo.protection = 0u;
  xcpInfo.s_n_k_resource = 0u;
}

kvr_bool XcpIsConnected(void) { return xcpInfo.connected != 0u ? KVR_TRUE : KVR_FALSE; }

void XcpPacketTransmitted(void) { xcpInfo.ctoPending = 0u; }

void XcpPacketReceived(kvr_int8u* data, kvr_int8u len) {
  if (data[0] == XCP_CMD_CONNECT) {
    XcpCmdConnect(data);
  } else if (xcpInfo.connected != 1u) {
    return;  // disconnected: only CONNECT is answered
  } else if (static_cast<kvr_int16s>(len) < XcpCommandLength(data, len)) {
    XcpSetCtoError(XCP_ERR_CMD_SYNTAX);
  } else {
    switch (data[0]) {
      case XCP_CMD_DISCONNECT: XcpCmdDisconnect(data); break;
      case XCP_CMD_GET_STATUS: XcpCmdGetStatus(data); break;
      case XCP_CMD_SYNCH: XcpCmdSynch(data); break;
      case XCP_CMD_GET_ID: XcpCmdGetId(data); break;
      case XCP_CMD_SET_MTA: XcpCmdSetMta(data); break;
#if (BOOT_XCP_UPLOAD_ENABLE > 0)
      case XCP_CMD_UPLOAD: XcpCmdUpload(data); break;
      case XCP_CMD_SHORT_UPLOAD: XcpCmdShortUpload(data); break;
#endif
      case XCP_CMD_BUILD_CHECKSUM: XcpCmdBuildCheckSum(data); break;
      case XCP_CMD_PROGRAM_START: XcpCmdProgramStart(data); break;
      case XCP_CMD_PROGRAM_CLEAR: XcpCmdProgramClear(data); break;
      case XCP_CMD_PROGRAM: XcpCmdProgram(data); break;
      case XCP_CMD_PROGRAM_MAX: XcpCmdProgramMax(data); break;
      case XCP_CMD_PROGRAM_RESET: XcpCmdProgramReset(data); break;
      case XCP_CMD_PROGRAM_PREPARE: XcpCmdProgramPrepare(data); break;
      default: XcpSetCtoError(XCP_ERR_CMD_UNKNOWN); break;
    }
  }
  // A response still pending means the link has not finished the previous one.
  if (xcpInfo.ctoPending == 1u) XcpSetCtoError(XCP_ERR_CMD_BUSY);
  if (xcpInfo.ctoLen > 0) XcpTransmitPacket(xcpInfo.ctoData, xcpInfo.ctoLen);
}
