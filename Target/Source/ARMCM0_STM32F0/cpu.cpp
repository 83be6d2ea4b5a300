// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// CPU support of the STM32F0 port, and the hand-over to the user program.
#include "boot.h"

#include "MemoryMap/memory_map.h"
#include "hal.h"
#include "mmio.h"
#include "regs_rcc.h"
#include "regs_scb.h"
#include "syscfg_ll.h"

// The Cortex-M0 has no vector table offset register: it fetches its vectors from address 0, so the
// user program's table is copied to the start of SRAM and SRAM is mapped there.
#define CPU_USER_PROGRAM_VECTABLE_OFFSET (NvmGetUserProgBaseAddress())
#define CPU_USER_PROGRAM_STARTADDR_PTR (NvmGetUserProgBaseAddress() + 0x00000004u)
#define CPU_USER_PROGRAM_VECTABLE_SIZE (USER_VECTOR_TABLE_SIZE)
#define CPU_USER_PROGRAM_RAM_BASEADDR (SRAM_VECTOR_AREA_BASE)

void CpuInit(void) { CpuIrqDisable(); }

void CpuMemCopy(kvr_addr dest, kvr_addr src, kvr_int16u len) {
  for (kvr_int16u i = 0u; i < len; i++) {
    MmioWrite8(dest + i, MmioRead8(src + i));
    CopService();
  }
}

// Returns only when it declines (nothing changed), or should the user program's reset handler return.
void CpuStartUserProgram(void) {
  if (NvmVerifyChecksum() == KVR_FALSE) {
    return;
  }
#if (BOOT_CPU_USER_PROGRAM_START_HOOK > 0)
  if (CpuUserProgramStartHook() == KVR_FALSE) {
    return;
  }
#endif
  ComFree();
  (void)HAL_DeInit();
  TimerReset();
  // The HAL's tick may have wrapped after interrupts were masked and before the timer took SysTick
  // over: that request is still pending and would run the user program's SysTick handler the moment
  // interrupts are unmasked, before its start-up code has run.
  MmioWrite32(SCB + SCB_ICSR, SCB_ICSR_PENDSTCLR);
  // The tear-down has switched the SYSCFG clock off; the read-back lets it settle before the remap.
  MmioSetBits32(RCC + RCC_APB2ENR, RCC_APB2ENR_SYSCFGEN);
  (void)MmioRead32(RCC + RCC_APB2ENR);
  CpuMemCopy(CPU_USER_PROGRAM_RAM_BASEADDR, CPU_USER_PROGRAM_VECTABLE_OFFSET, CPU_USER_PROGRAM_VECTABLE_SIZE);
  LL_SYSCFG_SetRemapMemory(LL_SYSCFG_REMAP_SRAM);
  // From flash, not from the copy at address 0.
  const kvr_addr pProgResetHandler = MmioRead32(CPU_USER_PROGRAM_STARTADDR_PTR);
  CpuIrqEnable();
  // Entered on the bootloader's stack; the user program's start-up loads its own.
  CoreCallProgram(pProgResetHandler);
}
