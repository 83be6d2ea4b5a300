// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// Build-time and run-time checks.
#ifndef KVR_ASSERT_H
#define KVR_ASSERT_H

#define ASSERT_CT(cond) static_assert((cond), "ASSERT_CT failed")

// The do/while makes the macro a single statement, so it can stand unbraced before an else; cond
// is evaluated once.
#define ASSERT_RT(cond)                                                     \
  do {                                                                      \
    if (!(cond)) {                                                          \
      AssertFailure(const_cast<kvr_char*>(__FILE__), (kvr_int32u)__LINE__); \
    }                                                                       \
  } while (0)

// Never returns, so code after ASSERT_RT can rely on its condition.
[[noreturn]] void AssertFailure(kvr_char* file, kvr_int32u line);

#endif
