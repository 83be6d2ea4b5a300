// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
#include "Chip/usart_line.h"

#include <bit>
#include <cmath>
#include <cstdio>

namespace chip {

namespace {
constexpr double kPsPerSecond = 1e12;
constexpr unsigned kTolerancePercent = 3;  // rate mismatch a 16x oversampling receiver survives
}  // namespace

std::uint64_t LineFormat::CharPs() const {
  return static_cast<std::uint64_t>(FrameHalfBits() * kPsPerSecond / (2 * baud));
}

bool LineFormat::Matches(const LineFormat& other) const {
  return data_bits == other.data_bits && parity == other.parity && stop_half_bits == other.stop_half_bits &&
         std::abs(baud - other.baud) * 100.0 <= other.baud * kTolerancePercent;
}

std::string Describe(const LineFormat& f) {
  constexpr const char* kStops[5] = {"?", "0.5", "1", "1.5", "2"};
  constexpr char kParity[3] = {'N', 'E', 'O'};
  char text[48];
  std::snprintf(text, sizeof text, "%.0f %u%c%s", f.baud, f.data_bits, kParity[static_cast<unsigned>(f.parity)],
                kStops[f.stop_half_bits < 5 ? f.stop_half_bits : 0]);
  return text;
}

Sampled Resample(std::uint16_t value, bool brk, const LineFormat& from, const LineFormat& to, double hunt_ps) {
  const unsigned data = from.data_bits;
  const bool parity_bit =
      ((std::popcount(static_cast<unsigned>(value & ((1u << data) - 1))) & 1u) != 0) != (from.parity == Parity::kOdd);
  const unsigned word_bits = 1 + data + (from.parity != Parity::kNone ? 1 : 0);  // with the start bit
  const double sender_bit = from.BitPs();
  // The sender's level at time t after its start bit begins; the line idles high around it.
  auto level = [&](double t) {
    if (t < 0) return true;
    if (brk) return false;
    const auto i = static_cast<unsigned>(t / sender_bit);
    if (i == 0) return false;
    if (i <= data) return ((value >> (i - 1)) & 1u) != 0;
    if (i < word_bits) return parity_bit;
    return true;
  };
  // The first falling edge from hunt_ps on, at the sender's bit boundaries.
  double edge = 0;
  if (hunt_ps > 0) {
    auto i = static_cast<unsigned>(std::ceil(hunt_ps / sender_bit));
    for (; i < word_bits; ++i)
      if (level((i - 0.5) * sender_bit) && !level((i + 0.5) * sender_bit)) break;
    if (i >= word_bits) return {};
    edge = i * sender_bit;
  }
  const double bit = to.BitPs();
  auto sample = [&](unsigned n) { return level(edge + (n + 0.5) * bit); };
  Sampled s;
  if (sample(0)) return s;  // no start bit in the middle of where it should be: a false start
  s.started = true;
  unsigned n = 1;
  unsigned ones = 0;
  for (unsigned k = 0; k < to.data_bits; ++k, ++n)
    if (sample(n)) {
      s.value |= static_cast<std::uint16_t>(1u << k);
      ++ones;
    }
  if (to.parity != Parity::kNone) {
    const bool p = sample(n++);
    if (p) s.value |= static_cast<std::uint16_t>(1u << to.data_bits);
    s.parity_error = ((ones + (p ? 1 : 0)) & 1u) != (to.parity == Parity::kOdd ? 1u : 0u);
  }
  s.framing_error = !level(edge + (n + (to.stop_half_bits < 2 ? 0.25 : 0.5)) * bit);  // the first stop bit
  s.end_ps = edge + (n + to.stop_half_bits / 2.0) * bit;
  return s;
}

}  // namespace chip
