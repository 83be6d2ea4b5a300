// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// Every test of a binary starts from the firmware's variables as a reset leaves them (.data at its
// initial values, .bss zero), whatever ran before it in the same process: a --gtest_filter,
// --gtest_repeat or debugger run behaves as ctest's one process per test does.
#pragma once

#include <vector>

namespace kvr::test {

// The firmware's variables as they stand when it is taken, to be put back later: with a saved chip
// model, a state the firmware reached that later runs start from.
class FirmwareSnapshot {
 public:
  FirmwareSnapshot();
  void Restore() const;

 private:
  std::vector<unsigned char> bytes_;
};

// Puts the firmware's variables back; the first call (before any test) keeps their start-up values.
void ResetFirmwareState();

}  // namespace kvr::test
