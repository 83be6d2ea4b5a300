// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// A test that fails says which SRAM power-on pattern its chips came up with, so that the run can be
// repeated with it.
#include <gtest/gtest.h>

#include <cstdio>

#include "Chip/chip.h"

namespace {

class SayTheSeedOnFailure : public ::testing::EmptyTestEventListener {
  void OnTestEnd(const ::testing::TestInfo& test) override {
    if (!test.result()->Failed()) return;
    const unsigned seed = chip::Chip::ProcessSramSeed();
    std::printf("SRAM power-on seed of this run: %u (KVR_SRAM_SEED=%u repeats it)\n", seed, seed);
    std::fflush(stdout);
  }
};

const bool kRegistered = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new SayTheSeedOnFailure);
  return true;
}();

}  // namespace
