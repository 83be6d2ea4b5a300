// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
#include "boot.h"

void BootInit(void) {
  CpuInit();
  CopInit();
  TimerInit();
  NvmInit();
  ComInit();
  BackDoorInit();
}

// One pass of the main loop. Kept a function of its own under link-time optimisation: the virtual
// board times the passes between its entries, and a debugger can break on it.
__attribute__((noinline)) void BootTask(void) {
  CopService();
  TimerUpdate();
  ComTask();
  BackDoorCheck();
}
