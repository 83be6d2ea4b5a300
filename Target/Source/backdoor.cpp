// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// The backdoor entry window: a host has 500 ms after start-up to connect before the bootloader tries,
// once, to start the user program.
#include "boot.h"

namespace {
constexpr kvr_int32u BOOT_BACKDOOR_ENTRY_TIMEOUT_MS = 500u;

kvr_bool backdoorOpen;
kvr_int32u backdoorOpenTime;
kvr_int32u backdoorExtensionTime;
}  // namespace

void BackDoorInit(void) {
  backdoorOpen = KVR_TRUE;
  BackDoorRestartTimer();
  BackDoorCheck();
}

// A connected host suspends the comparison without moving the limit. The window closes before the
// start attempt, so a start that declines is never tried again.
void BackDoorCheck(void) {
  if (ComIsConnected() == KVR_TRUE) {
    return;
  }
  if (backdoorOpen == KVR_TRUE) {
    const kvr_int32u limit = BOOT_BACKDOOR_ENTRY_TIMEOUT_MS + backdoorExtensionTime;
    if (TimerElapsed(backdoorOpenTime, TimerGet()) >= limit) {
      backdoorOpen = KVR_FALSE;
      CpuStartUserProgram();
    }
  }
}

void BackDoorRestartTimer(void) { backdoorOpenTime = TimerGet(); }
