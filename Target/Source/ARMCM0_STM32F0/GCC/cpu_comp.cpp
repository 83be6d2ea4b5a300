// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// Interrupt masking through PRIMASK.
#include "boot.h"
#include "mmio.h"

void CpuIrqDisable(void) { CoreIrqDisable(); }

void CpuIrqEnable(void) { CoreIrqEnable(); }
