// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
#ifndef KVR_COP_H
#define KVR_COP_H

// Declares the service point long loops call, plus the hooks a board must supply.
void CopInit(void);
void CopService(void);

#if (BOOT_COP_HOOKS_ENABLE > 0)
void CopInitHook(void);
void CopServiceHook(void);
#endif

#endif
