// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
/* The update listener (see kavrion/listener.h). Plain C without the C library, so that it fits any
   application and may run in an interrupt handler. */
#include "kavrion/listener.h"

/* The XCP packets involved: the host's CONNECT (mode 0, normal), and the answers an application
   gives in the bootloader's place. EV_CMD_PENDING tells the host that its command is being carried
   out and the answer is still to come: here, from the bootloader after the reset. */
enum {
  kConnect = 0xFF,
  kConnectNormal = 0x00,
  kError = 0xFE,
  kEvent = 0xFD,
  kErrCmdBusy = 0x10,
  kErrResourceTemporaryNotAccessible = 0x33,
  kEvCmdPending = 0x05,
};

/* The serial CONNECT as the bootloader receives it: the length byte, then the packet. */
static const uint8_t kSerialConnect[] = {2u, kConnect, kConnectNormal};

typedef void (*Answer)(const struct kavrion_listener* listener, const uint8_t packet[2]);

static void AnswerSerial(const struct kavrion_listener* listener, const uint8_t packet[2]) {
  if (listener->serial_send == NULL) return;
  const uint8_t frame[3] = {2u, packet[0], packet[1]};
  listener->serial_send(frame, sizeof frame);
}

static void AnswerCan(const struct kavrion_listener* listener, const uint8_t packet[2]) {
  if (listener->can_send == NULL) return;
  const uint32_t id = listener->can_response_id != 0u ? listener->can_response_id : KAVRION_CAN_RESPONSE_ID;
  listener->can_send(id, packet, 2u);
}

/* A CONNECT has come: ask the application, answer, and reset when it agrees. */
static int Connected(const struct kavrion_listener* listener, Answer answer) {
  const enum kavrion_update decision = listener->decide != NULL ? listener->decide() : KAVRION_UPDATE_NOW;
  if (decision == KAVRION_UPDATE_LATER) {
    const uint8_t busy[2] = {kError, kErrCmdBusy};
    answer(listener, busy);
    return 1;
  }
  if (decision == KAVRION_UPDATE_REFUSED) {
    const uint8_t refused[2] = {kError, kErrResourceTemporaryNotAccessible};
    answer(listener, refused);
    return 1;
  }
  const uint8_t pending[2] = {kEvent, kEvCmdPending};
  answer(listener, pending);
  kavrion_enter_bootloader();
}

int kavrion_listener_serial_byte(struct kavrion_listener* listener, uint8_t byte) {
  /* No proper prefix of the CONNECT frame is also its suffix, so a byte that breaks the match can
     only start a new one. */
  if (byte == kSerialConnect[listener->serial_matched]) ++listener->serial_matched;
  else listener->serial_matched = byte == kSerialConnect[0] ? 1u : 0u;
  if (listener->serial_matched < sizeof kSerialConnect) return 0;
  listener->serial_matched = 0;
  return Connected(listener, AnswerSerial);
}

int kavrion_listener_can_frame(struct kavrion_listener* listener, uint32_t id, int remote, const uint8_t* data,
                               uint8_t dlc) {
  const uint32_t request = listener->can_request_id != 0u ? listener->can_request_id : KAVRION_CAN_REQUEST_ID;
  if (remote || id != request || dlc == 0u || dlc > 8u || data[0] != kConnect) return 0;
  return Connected(listener, AnswerCan);
}
