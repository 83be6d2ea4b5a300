// Board hooks. The LED blinker and the start condition arrive with the board start-up.
#include "boot.h"

kvr_bool CpuUserProgramStartHook(void) { return KVR_FALSE; }
void CopInitHook(void) {}
void CopServiceHook(void) {}
