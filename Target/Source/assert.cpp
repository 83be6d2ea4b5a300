// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
#include "boot.h"

// File and line are kept in the signature for a debugger; nothing here stores or shows them.
void AssertFailure(kvr_char* file, kvr_int32u line) {
  (void)file;
  (void)line;
  for (;;) {
    CopService();
  }
}
