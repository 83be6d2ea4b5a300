// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// The port's own unsigned division (the run-time ABI's __aeabi_uidiv and __aeabi_uidivmod on the
// target) against the host's, at the edges where a bit-by-bit division goes wrong.
#include "Target/Source/ARMCM0_STM32F0/GCC/divide.h"

#include <gtest/gtest.h>

#include <random>

namespace {

void ExpectDivides(std::uint32_t n, std::uint32_t d) {
  const tDivideResult r = DivideU32(n, d);
  EXPECT_EQ(r.quot, n / d) << n << " / " << d;
  EXPECT_EQ(r.rem, n % d) << n << " % " << d;
}

TEST(DivideU32, MatchesTheHostAtTheEdges) {
  struct Case {
    std::uint32_t n, d;
  };
  const Case cases[] = {
      {0u, 1u},
      {1u, 1u},
      {0xFFFF'FFFFu, 1u},
      {5u, 7u},                 // divisor above the dividend
      {48'000'000u, 921'600u},  // the bootloader's own: baud, SysTick, CAN bit timing
      {48'000'000u, 1'000u},
      {0x8000'0000u, 0x8000'0000u},
      {0xFFFF'FFFFu, 0x8000'0001u},  // divisors above 2^31: the remainder reaches its top bit
      {0xFFFF'FFFEu, 0xFFFF'FFFFu},
      {0xFFFF'FFFFu, 0xFFFF'FFFFu},
      {0xFFFF'FFFFu, 0xC000'0000u},
      {0x7FFF'FFFFu, 0x4000'0000u},
      {0xFFFF'FFFFu, 3u},
  };
  for (const Case& c : cases) ExpectDivides(c.n, c.d);
}

TEST(DivideU32, MatchesTheHostOverDividendsAndDivisorsOfEveryLength) {
  std::mt19937 rng(15);
  for (int i = 0; i < 20000; i++) {
    // Lengths drawn first, so that small and large values are equally common.
    const std::uint32_t n = static_cast<std::uint32_t>(rng()) >> (rng() % 32u);
    const std::uint32_t d = static_cast<std::uint32_t>(rng()) >> (rng() % 32u);
    if (d != 0u) ExpectDivides(n, d);
  }
}

}  // namespace
