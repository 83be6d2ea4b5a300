// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// The bootloader's identification record: 80 bytes at a fixed place in its own flash, right after its
// vector table, that say which build it is. The bootloader itself never reads it and answers nothing
// differently for it; a host reads it with UPLOAD like any other memory. Little-endian throughout.
#ifndef KVR_BOOT_IDENT_H
#define KVR_BOOT_IDENT_H

#include <cstddef>
#include <cstdint>

#include "MemoryMap/memory_map.h"

inline constexpr std::uint32_t BOOT_IDENT_ADDR = BOOT_AREA_BASE + 0xC0u;
inline constexpr std::uint32_t BOOT_IDENT_SIZE = 80u;
inline constexpr std::uint8_t BOOT_IDENT_MAGIC[4] = {'K', 'V', 'I', 'D'};
inline constexpr std::uint8_t BOOT_IDENT_LAYOUT = 1u;  // raised when fields are added after these

// features: what the build carries.
inline constexpr std::uint32_t BOOT_IDENT_FEATURE_RS232 = 1u << 0;
inline constexpr std::uint32_t BOOT_IDENT_FEATURE_CAN = 1u << 1;
inline constexpr std::uint32_t BOOT_IDENT_FEATURE_UPLOAD = 1u << 2;
inline constexpr std::uint32_t BOOT_IDENT_FEATURE_SEED_KEY = 1u << 3;
// CAN identifiers: bit 31 marks an extended one.
inline constexpr std::uint32_t BOOT_IDENT_CAN_EXTENDED = 1u << 31;

struct tBootIdent {
  std::uint8_t magic[4];
  std::uint8_t layout;  // BOOT_IDENT_LAYOUT
  std::uint8_t size;    // BOOT_IDENT_SIZE
  std::uint8_t reserved0[2];
  std::uint8_t version[4];       // major, minor, patch, 0
  std::uint32_t features;        // BOOT_IDENT_FEATURE_*
  std::uint32_t rs232_baudrate;  // 0 without the serial link
  std::uint32_t can_bitrate;     // 0 without CAN
  std::uint32_t can_rx_id;       // requests, to the bootloader
  std::uint32_t can_tx_id;       // responses, from it
  std::uint8_t build_id[8];      // the first 8 bytes of the SHA-256 of the image with these 8 zero
  char variant[40];              // the image's name, NUL-padded
};

static_assert(sizeof(tBootIdent) == BOOT_IDENT_SIZE);
static_assert(offsetof(tBootIdent, build_id) == 0x20u);
static_assert(offsetof(tBootIdent, variant) == 0x28u);

#endif
