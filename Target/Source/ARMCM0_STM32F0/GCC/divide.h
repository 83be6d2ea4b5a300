// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// Unsigned 32-bit division, bit by bit: the Cortex-M0 has no divide instruction.
#ifndef KVR_DIVIDE_H
#define KVR_DIVIDE_H

#include <cstdint>

struct tDivideResult {
  std::uint32_t quot;
  std::uint32_t rem;
};

// Restoring division, one quotient bit per turn. The remainder never exceeds the dividend's bits
// taken so far, so before the last of them it is below 2^31 and its shift cannot overflow. A divisor
// of 0 gives all ones and the dividend back: no caller of ours divides by 0.
constexpr tDivideResult DivideU32(std::uint32_t n, std::uint32_t d) {
  std::uint32_t quot = 0u, rem = 0u;
  for (int bit = 31; bit >= 0; bit--) {
    rem = (rem << 1) | ((n >> bit) & 1u);
    if (rem >= d) {
      rem -= d;
      quot |= 1u << bit;
    }
  }
  return {quot, rem};
}

#endif
