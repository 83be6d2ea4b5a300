// Every test of a binary starts from the firmware's variables as a reset leaves them (.data at its
// initial values, .bss zero), whatever ran before it in the same process: a --gtest_filter,
// --gtest_repeat or debugger run behaves as ctest's one process per test does.
#pragma once

namespace kvr::test {

// Puts the firmware's variables back; the first call (before any test) keeps their start-up values.
void ResetFirmwareState();

}  // namespace kvr::test
