// Interrupt masking through PRIMASK.
#include "boot.h"
#include "mmio.h"

void CpuIrqDisable(void) { CoreIrqDisable(); }

void CpuIrqEnable(void) { CoreIrqEnable(); }
