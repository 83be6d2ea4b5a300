// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
#ifndef KVR_BACKDOOR_H
#define KVR_BACKDOOR_H

void BackDoorInit(void);
void BackDoorCheck(void);
void BackDoorRestartTimer(void);

#endif
