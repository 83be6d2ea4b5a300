// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// Our LL-style operation on the independent watchdog.
#ifndef KVR_IWDG_LL_H
#define KVR_IWDG_LL_H

#include "mmio.h"
#include "regs_iwdg.h"

// Sets the counter back to its reload value. While the watchdog does not run it does nothing.
inline void LL_IWDG_ReloadCounter(void) { MmioWrite32(IWDG + IWDG_KR, IWDG_KEY_RELOAD); }

#endif
