// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// The run-time ABI's unsigned division, which the compiler calls for every '/' and '%' of unsigned
// 32-bit values. libgcc's routines are unrolled for speed (some 270 bytes); the bootloader divides
// only while it sets up its clocks, its baud rate and its CAN bit timing, so a loop of a few dozen
// bytes does. Defined here, they keep libgcc's out of the image.
#include "divide.h"

#if defined(__arm__)
extern "C" {
// The quotient in r0 and the remainder in r1: the two halves of a 64-bit result.
__attribute__((used)) std::uint64_t __aeabi_uidivmod(std::uint32_t n, std::uint32_t d) {
  const tDivideResult r = DivideU32(n, d);
  return (static_cast<std::uint64_t>(r.rem) << 32) | r.quot;
}

// The quotient alone is r0 of the same: one loop in the image for both.
__attribute__((used)) std::uint32_t __aeabi_uidiv(std::uint32_t n, std::uint32_t d) {
  return static_cast<std::uint32_t>(__aeabi_uidivmod(n, d));
}
}
#endif
