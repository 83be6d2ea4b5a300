// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// The host's reading of the bootloader's identification record, from the firmware's own layout.
#include "Host/kavrion/ident.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "MemoryMap/boot_ident.h"

namespace kavrion {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Checks ParseBootIdent against byte images of the firmware's own tBootIdent, so a disagreement
// between host and firmware about the layout shows up as a wrong field. Record fills a zeroed
// struct, lets an optional callback alter it, and returns its bytes with optional padding behind
// them. One test reads the unaltered record field by field. The other feeds in damaged, foreign
// and longer images and checks only whether a record is found and that its variant stays within
// its field.
Bytes Record(void (*change)(tBootIdent&) = nullptr, std::size_t extra = 0) {
  tBootIdent r{};
  std::memcpy(r.magic, BOOT_IDENT_MAGIC, sizeof r.magic);
  r.layout = BOOT_IDENT_LAYOUT;
  r.size = BOOT_IDENT_SIZE;
  r.version[0] = 1, r.version[1] = 20, r.version[2] = 3;
  r.features = BOOT_IDENT_FEATURE_RS232 | BOOT_IDENT_FEATURE_UPLOAD;
  r.rs232_baudrate = 921600;
  r.build_id[0] = 0xAB, r.build_id[7] = 0x01;
  std::strcpy(r.variant, "kavrion-boot-rs232-921600");
  if (change) change(r);
  // The padding backs up a size that the callback raised: the longer-layout case declares
  // BOOT_IDENT_SIZE + 16 and passes 16 here.
  Bytes bytes(sizeof r + extra, 0x5A);
  std::memcpy(bytes.data(), &r, sizeof r);
  return bytes;
}

TEST(BootIdent, AllFieldsAreReadWhereTheFirmwarePutsThem) {
  const auto ident = ParseBootIdent(Record());
  ASSERT_TRUE(ident);
  EXPECT_EQ(ident->version, "1.20.3");
  EXPECT_EQ(ident->variant, "kavrion-boot-rs232-921600");
  // Hex in byte order: build_id[0] = 0xAB comes first, build_id[7] = 0x01 last.
  EXPECT_EQ(ident->build_id, "ab00000000000001");
  EXPECT_EQ(ident->rs232_baudrate, 921600u);
  // Record never sets this field, so it keeps the zero from the struct's initialisation.
  EXPECT_EQ(ident->can_bitrate, 0u);
  EXPECT_EQ(ident->features, (std::vector<std::string>{"rs232", "upload"}));
}

TEST(BootIdent, WhatIsNotARecordIsNoneAndALaterLayoutStillReads) {
  // One byte is missing while the size field still declares the full record.
  Bytes cut = Record();
  cut.pop_back();
  const struct {
    const char* name;
    Bytes bytes;
    bool record;
  } cases[] = {
      {"code where the record would be", Bytes(BOOT_IDENT_SIZE, 0x4B), false},
      {"erased flash", Bytes(BOOT_IDENT_SIZE, 0xFF), false},
      {"cut short", cut, false},
      {"another magic", Record([](tBootIdent& r) { r.magic[3] = 'X'; }), false},
      {"layout 0", Record([](tBootIdent& r) { r.layout = 0; }), false},
      {"declared shorter", Record([](tBootIdent& r) { r.size = BOOT_IDENT_SIZE - 1; }), false},
      {"a later, longer layout", Record([](tBootIdent& r) { r.layout = 2, r.size = BOOT_IDENT_SIZE + 16; }, 16), true},
      {"a variant filling its field", Record([](tBootIdent& r) { std::memset(r.variant, 'v', sizeof r.variant); }),
       true},
  };
  for (const auto& c : cases) {
    const auto ident = ParseBootIdent(c.bytes);
    EXPECT_EQ(ident.has_value(), c.record) << c.name;
    if (ident) {
      // With the field full of 'v' there is no terminating zero, so the reader has to stop at the
      // field's end by itself.
      EXPECT_LE(ident->variant.size(), sizeof(tBootIdent::variant)) << c.name;
    }
  }
}

}  // namespace
}  // namespace kavrion
