// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
#include "boot.h"

// Passes both calls to board hooks, or does nothing when hooks are disabled.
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
