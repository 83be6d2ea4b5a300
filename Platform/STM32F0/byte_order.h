// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// Little-endian words in byte buffers: XCP's multi-byte fields, the flash driver's block buffers and
// the CAN data registers all keep their words so, whatever the alignment of the bytes.
#ifndef KVR_BYTE_ORDER_H
#define KVR_BYTE_ORDER_H

#include <cstdint>

inline std::uint32_t LoadLe32(const std::uint8_t* bytes) {
  return std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 | std::uint32_t{bytes[2]} << 16 |
         std::uint32_t{bytes[3]} << 24;
}

inline void StoreLe32(std::uint8_t* bytes, std::uint32_t word) {
  bytes[0] = static_cast<std::uint8_t>(word);
  bytes[1] = static_cast<std::uint8_t>(word >> 8);
  bytes[2] = static_cast<std::uint8_t>(word >> 16);
  bytes[3] = static_cast<std::uint8_t>(word >> 24);
}

#endif
