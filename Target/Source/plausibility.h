// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// Defaults for every setting the board leaves out, and the checks that hold the configuration together.
#ifndef KVR_PLAUSIBILITY_H
#define KVR_PLAUSIBILITY_H

#ifndef BOOT_COM_USB_ENABLE
#define BOOT_COM_USB_ENABLE 0
#endif
#ifndef BOOT_COM_NET_ENABLE
#define BOOT_COM_NET_ENABLE 0
#endif
#ifndef BOOT_COM_USB_TX_MAX_DATA
#define BOOT_COM_USB_TX_MAX_DATA 0
#endif
#ifndef BOOT_COM_USB_RX_MAX_DATA
#define BOOT_COM_USB_RX_MAX_DATA 0
#endif
#ifndef BOOT_COM_NET_TX_MAX_DATA
#define BOOT_COM_NET_TX_MAX_DATA 0
#endif
#ifndef BOOT_COM_NET_RX_MAX_DATA
#define BOOT_COM_NET_RX_MAX_DATA 0
#endif
#ifndef BOOT_COM_DEFERRED_INIT_ENABLE
#define BOOT_COM_DEFERRED_INIT_ENABLE 0
#endif
#ifndef BOOT_COM_CAN_ENABLE
#define BOOT_COM_CAN_ENABLE 0
#endif
#ifndef BOOT_COM_RS232_ENABLE
#define BOOT_COM_RS232_ENABLE 0
#endif

// A board without a link need not give its settings; its packet limits are reported as 0.
#if (BOOT_COM_CAN_ENABLE == 0)
#ifndef BOOT_COM_CAN_TX_MAX_DATA
#define BOOT_COM_CAN_TX_MAX_DATA 0
#endif
#ifndef BOOT_COM_CAN_RX_MAX_DATA
#define BOOT_COM_CAN_RX_MAX_DATA 0
#endif
#endif
#if (BOOT_COM_RS232_ENABLE == 0)
#ifndef BOOT_COM_RS232_TX_MAX_DATA
#define BOOT_COM_RS232_TX_MAX_DATA 0
#endif
#ifndef BOOT_COM_RS232_RX_MAX_DATA
#define BOOT_COM_RS232_RX_MAX_DATA 0
#endif
#endif

#if (BOOT_COM_CAN_ENABLE > 0) || (BOOT_COM_RS232_ENABLE > 0) || (BOOT_COM_USB_ENABLE > 0) || (BOOT_COM_NET_ENABLE > 0)
#define BOOT_COM_ENABLE 1
#else
#define BOOT_COM_ENABLE 0
#endif

#ifndef BOOT_FILE_SYS_ENABLE
#define BOOT_FILE_SYS_ENABLE 0
#endif
#ifndef BOOT_FLASH_CRYPTO_HOOKS_ENABLE
#define BOOT_FLASH_CRYPTO_HOOKS_ENABLE 0
#endif
#ifndef BOOT_XCP_UPLOAD_ENABLE
#define BOOT_XCP_UPLOAD_ENABLE 1
#endif
#ifndef BOOT_XCP_PACKET_RECEIVED_HOOK
#define BOOT_XCP_PACKET_RECEIVED_HOOK 0
#endif
#ifndef BOOT_XCP_SEED_MAX_LEN
#define BOOT_XCP_SEED_MAX_LEN 64
#endif
#ifndef BOOT_XCP_KEY_MAX_LEN
#define BOOT_XCP_KEY_MAX_LEN 64
#endif
#ifndef BOOT_BACKDOOR_HOOKS_ENABLE
#define BOOT_BACKDOOR_HOOKS_ENABLE 0
#endif
#ifndef BOOT_NVM_HOOKS_ENABLE
#define BOOT_NVM_HOOKS_ENABLE 0
#endif
#ifndef BOOT_NVM_CHECKSUM_HOOKS_ENABLE
#define BOOT_NVM_CHECKSUM_HOOKS_ENABLE 0
#endif
#ifndef BOOT_COP_HOOKS_ENABLE
#define BOOT_COP_HOOKS_ENABLE 0
#endif
#ifndef BOOT_CPU_USER_PROGRAM_START_HOOK
#define BOOT_CPU_USER_PROGRAM_START_HOOK 0
#endif
#ifndef BOOT_XCP_SEED_KEY_ENABLE
#define BOOT_XCP_SEED_KEY_ENABLE 0
#endif

ASSERT_CT(BOOT_CPU_SYSTEM_SPEED_KHZ > 0);
ASSERT_CT(BOOT_CPU_XTAL_SPEED_KHZ > 0);
ASSERT_CT(BOOT_NVM_SIZE_KB > 0);
ASSERT_CT(BOOT_COM_ENABLE == 1);

// What this port has not got: a setting that asks for it is a build error, not a silent no.
ASSERT_CT(BOOT_COM_USB_ENABLE == 0);             // no USB link
ASSERT_CT(BOOT_COM_NET_ENABLE == 0);             // no network link
ASSERT_CT(BOOT_COM_DEFERRED_INIT_ENABLE == 0);   // every link is set up at start-up
ASSERT_CT(BOOT_FILE_SYS_ENABLE == 0);            // no update from a file system
ASSERT_CT(BOOT_BACKDOOR_HOOKS_ENABLE == 0);      // the timed entry window decides alone
ASSERT_CT(BOOT_NVM_HOOKS_ENABLE == 0);           // only the on-chip flash
ASSERT_CT(BOOT_NVM_CHECKSUM_HOOKS_ENABLE == 0);  // the flash driver's own signature rule
ASSERT_CT(BOOT_FLASH_CRYPTO_HOOKS_ENABLE == 0);  // data is programmed as it arrives
ASSERT_CT(BOOT_XCP_SEED_KEY_ENABLE == 0);        // no resource is locked
ASSERT_CT(BOOT_XCP_PACKET_RECEIVED_HOOK == 0);   // no board hook sees the commands first
ASSERT_CT(BOOT_CPU_BYTE_ORDER_MOTOROLA == 0);    // this core and its answers are little-endian

#if (BOOT_COM_CAN_ENABLE > 0)
ASSERT_CT(BOOT_COM_CAN_CHANNEL_INDEX == 0);  // the chip's one bxCAN controller
ASSERT_CT(BOOT_COM_CAN_BAUDRATE > 0);
ASSERT_CT(BOOT_COM_CAN_TX_MAX_DATA > 0 && BOOT_COM_CAN_TX_MAX_DATA <= 8);
ASSERT_CT(BOOT_COM_CAN_RX_MAX_DATA > 0 && BOOT_COM_CAN_RX_MAX_DATA <= 8);
ASSERT_CT(BOOT_COM_CAN_TX_MSG_ID <= 0x7FF && BOOT_COM_CAN_RX_MSG_ID <= 0x7FF);
#endif
#if (BOOT_COM_RS232_ENABLE > 0)
ASSERT_CT(BOOT_COM_RS232_CHANNEL_INDEX == 1);  // USART2, the ST-LINK's virtual COM port
ASSERT_CT(BOOT_COM_RS232_BAUDRATE > 0);
ASSERT_CT(BOOT_COM_RS232_TX_MAX_DATA > 0 && BOOT_COM_RS232_TX_MAX_DATA <= 255);
ASSERT_CT(BOOT_COM_RS232_RX_MAX_DATA > 0 && BOOT_COM_RS232_RX_MAX_DATA <= 255);
#endif

#endif
