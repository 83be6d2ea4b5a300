// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
#include "Tests/support/fake_hooks.h"

#include <gtest/gtest.h>

namespace kvr::test {
FakeHooks& Hooks() {
  static FakeHooks hooks;
  return hooks;
}

namespace {
// Every test starts with fresh hooks: a callback left by an earlier test in the same process would
// run against that test's long-gone state.
class ResetHooksAtTestStart : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo&) override { Hooks() = {}; }
};

const bool kRegistered = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new ResetHooksAtTestStart);
  return true;
}();
}  // namespace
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
