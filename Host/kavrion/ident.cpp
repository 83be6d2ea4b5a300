// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
#include "Host/kavrion/ident.h"

#include <fmt/core.h>

#include <algorithm>
#include <cstring>

#include "MemoryMap/boot_ident.h"

namespace kavrion {

namespace {

// Least significant byte first: 00 E1 00 00 gives 57600. The top byte is made unsigned before its
// shift, since as an int it could reach the sign bit.
std::uint32_t U32(std::span<const std::uint8_t> b, std::size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

}  // namespace

// The length test comes first and cuts the others short, so a span too short for the record is
// turned away before its magic, layout or size is read.
std::optional<BootIdent> ParseBootIdent(std::span<const std::uint8_t> bytes) {
  // A later layout only adds fields after these, and says how long it is.
  if (bytes.size() < BOOT_IDENT_SIZE ||
      !std::equal(std::begin(BOOT_IDENT_MAGIC), std::end(BOOT_IDENT_MAGIC), bytes.begin()) ||
      bytes[offsetof(tBootIdent, layout)] < 1 || bytes[offsetof(tBootIdent, size)] < BOOT_IDENT_SIZE)
    return std::nullopt;
  BootIdent ident;
  const auto* v = &bytes[offsetof(tBootIdent, version)];
  ident.version = fmt::format("{}.{}.{}", v[0], v[1], v[2]);
  const auto* name = reinterpret_cast<const char*>(&bytes[offsetof(tBootIdent, variant)]);
  // The length is bounded by the field, because a name that fills it has no terminating zero to
  // stop at.
  ident.variant.assign(name, strnlen(name, sizeof(tBootIdent::variant)));
  // Two digits for each byte keep leading zeros, so 0x0A becomes "0a".
  for (std::size_t i = 0; i < sizeof(tBootIdent::build_id); ++i)
    ident.build_id += fmt::format("{:02x}", bytes[offsetof(tBootIdent, build_id) + i]);
  ident.rs232_baudrate = U32(bytes, offsetof(tBootIdent, rs232_baudrate));
  ident.can_bitrate = U32(bytes, offsetof(tBootIdent, can_bitrate));
  ident.can_rx_id = U32(bytes, offsetof(tBootIdent, can_rx_id));
  ident.can_tx_id = U32(bytes, offsetof(tBootIdent, can_tx_id));
  const std::uint32_t features = U32(bytes, offsetof(tBootIdent, features));
  const struct {
    std::uint32_t bit;
    const char* name;
  } names[] = {{BOOT_IDENT_FEATURE_RS232, "rs232"},
               {BOOT_IDENT_FEATURE_CAN, "can"},
               {BOOT_IDENT_FEATURE_UPLOAD, "upload"},
               {BOOT_IDENT_FEATURE_SEED_KEY, "seed-key"}};
  // The names come out in the order of the table, and a bit that the table doesn't list is passed
  // over without an error.
  for (const auto& n : names)
    if (features & n.bit) ident.features.emplace_back(n.name);
  return ident;
}

}  // namespace kavrion
