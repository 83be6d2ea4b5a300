#include "boot.h"

void BootInit(void) {
  CpuInit();
  CopInit();
  TimerInit();
  NvmInit();
  ComInit();
  BackDoorInit();
}

void BootTask(void) {
  CopService();
  TimerUpdate();
  ComTask();
  BackDoorCheck();
}
