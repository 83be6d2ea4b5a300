#include "Tests/support/firmware_state.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

// Set by Tests/support/firmware_state.ld around the firmware objects' .data and .bss.
extern "C" unsigned char __kvr_firmware_state_start[], __kvr_firmware_state_end[];

namespace kvr::test {

namespace {
// Byte by byte through volatile, out of AddressSanitizer's sight: the range holds the poisoned
// red zones between its variables too, which a plain or intercepted memcpy would report.
__attribute__((no_sanitize("address"))) void CopyBytes(volatile unsigned char* to, const volatile unsigned char* from,
                                                       std::size_t n) {
  for (std::size_t i = 0; i < n; i++) to[i] = from[i];
}

std::vector<unsigned char>& StartUpValues() {
  static std::vector<unsigned char> values = [] {
    std::vector<unsigned char> v(static_cast<std::size_t>(__kvr_firmware_state_end - __kvr_firmware_state_start));
    CopyBytes(v.data(), __kvr_firmware_state_start, v.size());
    return v;
  }();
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

void ResetFirmwareState() {
  std::vector<unsigned char>& v = StartUpValues();
  CopyBytes(__kvr_firmware_state_start, v.data(), v.size());
}

}  // namespace kvr::test
