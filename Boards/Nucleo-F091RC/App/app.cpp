// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
#include "boot.h"
#include "app.h"

void AppInit(void) { BootInit(); }

void AppTask(void) { BootTask(); }
