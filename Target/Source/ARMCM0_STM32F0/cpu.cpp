// CPU support of the STM32F0 port.
#include "boot.h"
#include "mmio.h"

void CpuInit(void) { CpuIrqDisable(); }

void CpuMemCopy(kvr_addr dest, kvr_addr src, kvr_int16u len) {
  for (kvr_int16u i = 0u; i < len; i++) {
    MmioWrite8(dest + i, MmioRead8(src + i));
    CopService();
  }
}

// The hand-over to the user program arrives with the board start-up; until then the start declines.
void CpuStartUserProgram(void) {}
