// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
/* The update listener: lets a running application hand the board over to the Kavrion bootloader
   when `kavrion` asks for it, with nobody at the board.

   The application keeps its own drivers. It passes each byte its serial port receives, or each CAN
   frame, to the listener, from its main loop or its receive interrupt. The listener recognises only
   the bootloader's own CONNECT (the frame 02 FF 00 on the serial link; on CAN a data frame on the
   request identifier whose first byte is 0xFF) and then resets the chip: the bootloader starts, opens
   its entry window, and catches the host's next CONNECT. Everything else is left to the application.

   Before the reset the application may be asked (decide): now, later (the host is told the
   application is busy and keeps asking), or not at all (the host stops and reports the refusal).
   Those answers, and a short notice before the reset, go back on the link the CONNECT came on
   through the application's own send functions; without them the listener answers nothing and a
   CONNECT always resets. */
#ifndef KAVRION_LISTENER_H
#define KAVRION_LISTENER_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The bootloader's CAN identifiers, and the flag that marks an identifier as extended (29 bits). */
#define KAVRION_CAN_REQUEST_ID 0x667u
#define KAVRION_CAN_RESPONSE_ID 0x7E1u
#define KAVRION_CAN_EXTENDED 0x80000000u

enum kavrion_update {
  KAVRION_UPDATE_NOW,     /* reset into the bootloader */
  KAVRION_UPDATE_LATER,   /* busy: answered with XCP ERR_CMD_BUSY; the host asks again */
  KAVRION_UPDATE_REFUSED, /* answered with ERR_RESOURCE_TEMPORARY_NOT_ACCESSIBLE; the host gives up */
};

struct kavrion_listener {
  /* Asked when a CONNECT has come; NULL: always KAVRION_UPDATE_NOW. Runs where the listener was
     called (an interrupt handler, perhaps): keep it short. */
  enum kavrion_update (*decide)(void);
  /* Send bytes on the serial port, returning once the last one has left the line (TC set), since a
     reset may follow at once. NULL: nothing is answered on the serial link. */
  void (*serial_send)(const uint8_t* bytes, size_t count);
  /* Send one data frame (id with KAVRION_CAN_EXTENDED for an extended one), returning once it has
     been sent or given up on. NULL: nothing is answered on CAN. */
  void (*can_send)(uint32_t id, const uint8_t* data, uint8_t dlc);
  /* The bootloader's CAN identifiers when they are not the defaults; 0 stands for the default. */
  uint32_t can_request_id;
  uint32_t can_response_id;
  /* The listener's own: how much of a serial CONNECT has come so far. Zero it to start. */
  uint8_t serial_matched;
};

/* One byte received on the serial port. Returns 1 when it completed a CONNECT that the application
   deferred or refused (the bytes were the host's, not the application's), 0 otherwise; when the
   update goes ahead it does not return. */
int kavrion_listener_serial_byte(struct kavrion_listener* listener, uint8_t byte);

/* One CAN frame received: the identifier (with KAVRION_CAN_EXTENDED for an extended one), whether
   it is a remote frame, its data and length. Returns as kavrion_listener_serial_byte does. */
int kavrion_listener_can_frame(struct kavrion_listener* listener, uint32_t id, int remote, const uint8_t* data,
                               uint8_t dlc);

/* Resets the chip into the bootloader at once (SYSRESETREQ); an application may call it itself. */
__attribute__((noreturn)) void kavrion_enter_bootloader(void);

#ifdef __cplusplus
}
#endif

#endif
