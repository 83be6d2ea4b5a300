// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
#ifndef KVR_APP_H
#define KVR_APP_H

void AppInit(void);
void AppTask(void);

#endif
