/*
 * Replaces the board hooks with ones that count their calls in one shared object, where tests also
 * set the start answer and a callback.
 */
#include "Tests/unit/core/fake_hooks.h"

namespace kvr::test {
FakeHooks& Hooks() {
  static FakeHooks hooks;
  return hooks;
}
}  // namespace kvr::test

void CopInitHook(void) { kvr::test::Hooks().cop_init_calls++; }

void CopServiceHook(void) {
  auto& h = kvr::test::Hooks();
  h.cop_service_calls++;
  if (h.on_cop_service) h.on_cop_service();
}

kvr_bool CpuUserProgramStartHook(void) {
  auto& h = kvr::test::Hooks();
  h.start_hook_calls++;
  return h.start_allowed;
}
