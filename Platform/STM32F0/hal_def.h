// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// Result codes shared by our HAL-style and LL-style operations.
#ifndef KVR_HAL_DEF_H
#define KVR_HAL_DEF_H

enum HAL_StatusTypeDef {
  HAL_OK = 0x00,
  HAL_ERROR = 0x01,
  HAL_BUSY = 0x02,
  HAL_TIMEOUT = 0x03,
};

// The LL operations report only success or failure.
enum ErrorStatus {
  SUCCESS = 0,
  ERROR = 1,
};

#endif
