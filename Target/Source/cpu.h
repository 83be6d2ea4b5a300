// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
#ifndef KVR_CPU_H
#define KVR_CPU_H

// Core services behind the XCP commands, from memory copies to starting the user program.
void CpuInit(void);
void CpuIrqDisable(void);
void CpuIrqEnable(void);
void CpuMemCopy(kvr_addr dest, kvr_addr src, kvr_int16u len);
void CpuStartUserProgram(void);
// Asked before reading a host-given address, since a bad read faults the core.
kvr_bool CpuIsReadableRange(kvr_addr addr, kvr_int32u len);

#if (BOOT_CPU_USER_PROGRAM_START_HOOK > 0)
kvr_bool CpuUserProgramStartHook(void);
#endif

#endif
