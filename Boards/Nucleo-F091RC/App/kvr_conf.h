// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// Build configuration of the Nucleo-F091RC board.
#ifndef KVR_CONF_H
#define KVR_CONF_H

#define BOOT_CPU_XTAL_SPEED_KHZ (8000)
#define BOOT_CPU_SYSTEM_SPEED_KHZ (48000)
#define BOOT_CPU_BYTE_ORDER_MOTOROLA (0)
#define BOOT_CPU_USER_PROGRAM_START_HOOK (1)

// Each link can be left out of a build (-DBOOT_COM_CAN_ENABLE=0, -DBOOT_COM_RS232_ENABLE=0): none
// of its code is then in the image, and the host finds the board on the other link only.
#ifndef BOOT_COM_CAN_ENABLE
#define BOOT_COM_CAN_ENABLE (1)
#endif
#define BOOT_COM_CAN_BAUDRATE (500000)
#define BOOT_COM_CAN_TX_MSG_ID (0x7E1)
#define BOOT_COM_CAN_TX_MAX_DATA (8)
#define BOOT_COM_CAN_RX_MSG_ID (0x667)
#define BOOT_COM_CAN_RX_MAX_DATA (8)
#define BOOT_COM_CAN_CHANNEL_INDEX (0)

#ifndef BOOT_COM_RS232_ENABLE
#define BOOT_COM_RS232_ENABLE (1)
#endif
// The ST-LINK's virtual COM port also carries 115200, 460800 and 921600; a build picks another rate
// with -DBOOT_COM_RS232_BAUDRATE=<rate>, and the host must open its port at the same rate.
#ifndef BOOT_COM_RS232_BAUDRATE
#define BOOT_COM_RS232_BAUDRATE (57600)
#endif
#define BOOT_COM_RS232_TX_MAX_DATA (64)
#define BOOT_COM_RS232_RX_MAX_DATA (64)
#define BOOT_COM_RS232_CHANNEL_INDEX (1)

#define BOOT_BACKDOOR_HOOKS_ENABLE (0)
#define BOOT_NVM_HOOKS_ENABLE (0)
#define BOOT_NVM_SIZE_KB (256)
#define BOOT_NVM_CHECKSUM_HOOKS_ENABLE (0)
#define BOOT_COP_HOOKS_ENABLE (1)
#define BOOT_XCP_SEED_KEY_ENABLE (0)

#endif
