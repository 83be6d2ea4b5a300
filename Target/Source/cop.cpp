/*
 * Forwards both calls to the board's hooks, or does nothing when BOOT_COP_HOOKS_ENABLE is 0.
 */
#include "boot.h"

void CopInit(void) {
#if (BOOT_COP_HOOKS_ENABLE > 0)
  CopInitHook();
#endif
}

void CopService(void) {
#if (BOOT_COP_HOOKS_ENABLE > 0)
  CopServiceHook();
#endif
}
