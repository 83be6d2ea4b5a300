// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// This build's identification record (MemoryMap/boot_ident.h), at its fixed place after the vector
// table. The build id stays zero here: the build writes it into the linked image, as a hash of it.
#include "MemoryMap/boot_ident.h"

#include "boot.h"
#include "kvr_version.h"

#ifndef KVR_IMAGE_NAME
#define KVR_IMAGE_NAME "kavrion-boot"
#endif

namespace {
constexpr std::uint32_t kFeatures = (BOOT_COM_RS232_ENABLE > 0 ? BOOT_IDENT_FEATURE_RS232 : 0u) |
                                    (BOOT_COM_CAN_ENABLE > 0 ? BOOT_IDENT_FEATURE_CAN : 0u) |
                                    (BOOT_XCP_UPLOAD_ENABLE > 0 ? BOOT_IDENT_FEATURE_UPLOAD : 0u) |
                                    (BOOT_XCP_SEED_KEY_ENABLE > 0 ? BOOT_IDENT_FEATURE_SEED_KEY : 0u);
static_assert(sizeof(KVR_IMAGE_NAME) <= sizeof(tBootIdent::variant), "the image's name must fit the record");
}  // namespace

// Kept by the linker script and by `used`: nothing in the bootloader refers to it.
extern "C" __attribute__((section(".kvr_ident"), used)) const tBootIdent bootIdent = {
    .magic = {BOOT_IDENT_MAGIC[0], BOOT_IDENT_MAGIC[1], BOOT_IDENT_MAGIC[2], BOOT_IDENT_MAGIC[3]},
    .layout = BOOT_IDENT_LAYOUT,
    .size = BOOT_IDENT_SIZE,
    .reserved0 = {0u, 0u},
    .version = {KVR_VERSION_MAJOR, KVR_VERSION_MINOR, KVR_VERSION_PATCH, 0u},
    .features = kFeatures,
    .rs232_baudrate = BOOT_COM_RS232_ENABLE > 0 ? BOOT_COM_RS232_BAUDRATE : 0u,
    .can_bitrate = BOOT_COM_CAN_ENABLE > 0 ? BOOT_COM_CAN_BAUDRATE : 0u,
    .can_rx_id = BOOT_COM_CAN_ENABLE > 0 ? BOOT_COM_CAN_RX_MSG_ID : 0u,
    .can_tx_id = BOOT_COM_CAN_ENABLE > 0 ? BOOT_COM_CAN_TX_MSG_ID : 0u,
    .build_id = {},
    .variant = KVR_IMAGE_NAME,
};
