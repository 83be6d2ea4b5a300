// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// Update from a file system: not part of this system (BOOT_FILE_SYS_ENABLE is 0).
#ifndef KVR_FILE_H
#define KVR_FILE_H
#endif
