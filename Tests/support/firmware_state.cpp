// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
#include "Tests/support/firmware_state.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <vector>

// Set by Tests/support/firmware_state.ld around the firmware objects' .data and .bss.
extern "C" unsigned char kvr_firmware_state_start[], kvr_firmware_state_end[];

namespace kvr::test {

namespace {
// Word by word through volatile, out of AddressSanitizer's sight: the range holds the poisoned red
// zones between its variables too, which a plain or intercepted memcpy would report. The linker
// aligns the range's ends as its widest variable: the tail goes byte by byte.
__attribute__((no_sanitize("address"))) void CopyBytes(volatile unsigned char* to, const volatile unsigned char* from,
                                                       std::size_t n) {
  std::size_t i = 0;
  if (reinterpret_cast<std::uintptr_t>(to) % 8 == 0 && reinterpret_cast<std::uintptr_t>(from) % 8 == 0) {
    for (; i + 8 <= n; i += 8)
      *reinterpret_cast<volatile std::uint64_t*>(to + i) = *reinterpret_cast<const volatile std::uint64_t*>(from + i);
  }
  for (; i < n; i++) to[i] = from[i];
}

const FirmwareSnapshot& StartUpValues() {
  static const FirmwareSnapshot values;
  return values;
}

class ResetAtTestStart : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo&) override { ResetFirmwareState(); }
};

// Taken before main: no firmware code has run yet.
const bool kRegistered = [] {
  StartUpValues();
  ::testing::UnitTest::GetInstance()->listeners().Append(new ResetAtTestStart);
  return true;
}();
}  // namespace

FirmwareSnapshot::FirmwareSnapshot()
    : bytes_(static_cast<std::size_t>(kvr_firmware_state_end - kvr_firmware_state_start)) {
  CopyBytes(bytes_.data(), kvr_firmware_state_start, bytes_.size());
}

void FirmwareSnapshot::Restore() const { CopyBytes(kvr_firmware_state_start, bytes_.data(), bytes_.size()); }

void ResetFirmwareState() { StartUpValues().Restore(); }

}  // namespace kvr::test
