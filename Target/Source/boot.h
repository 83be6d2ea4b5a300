// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// The common header of the boot core: every unit includes it first.
#ifndef KVR_BOOT_H
#define KVR_BOOT_H

#define BOOT_VERSION_CORE_MAIN 1
#define BOOT_VERSION_CORE_MINOR 10
#define BOOT_VERSION_CORE_PATCH 0

#include "types.h"
#include "assert.h"
#include "kvr_conf.h"
#include "plausibility.h"
#include "cpu.h"
#include "cop.h"
#include "nvm.h"
#include "timer.h"
#include "backdoor.h"
#include "file.h"
#include "com.h"

void BootInit(void);
void BootTask(void);

#endif
