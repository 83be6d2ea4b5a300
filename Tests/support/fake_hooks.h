// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// Board hooks for the core's tests: they count their calls and do what the test asks.
#pragma once

#include <functional>

#include "boot.h"

namespace kvr::test {

struct FakeHooks {
  unsigned cop_init_calls = 0;
  unsigned cop_service_calls = 0;
  unsigned start_hook_calls = 0;
  kvr_bool start_allowed = KVR_TRUE;
  std::function<void()> on_cop_service;
};

FakeHooks& Hooks();

}  // namespace kvr::test
