// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// The bootloader's identification record (MemoryMap/boot_ident.h) as the host reads it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kavrion {

struct BootIdent {
  std::string version;               // "0.1.0"
  std::string variant;               // the image's name, "kavrion-boot-rs232-921600"
  std::string build_id;              // 16 hex digits
  std::uint32_t rs232_baudrate = 0;  // 0: no serial link
  std::uint32_t can_bitrate = 0;     // 0: no CAN
  std::uint32_t can_rx_id = 0, can_tx_id = 0;
  std::vector<std::string> features;  // "rs232", "can", "upload", "seed-key"
};

// The record from its bytes as read from the board; nullopt when they are not one (a bootloader
// built before it had the record).
std::optional<BootIdent> ParseBootIdent(std::span<const std::uint8_t> bytes);

}  // namespace kavrion
