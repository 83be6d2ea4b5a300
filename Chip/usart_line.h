// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// A character's frame on an asynchronous serial line, and what a receiver set to one frame format
// makes of a character sent at another: the sender's line levels, sampled where the receiver
// expects its bits. Both ends agreeing is the common case and costs nothing.
#pragma once

#include <cstdint>
#include <string>

namespace chip {

enum class Parity : std::uint8_t { kNone, kEven, kOdd };

struct LineFormat {
  double baud = 57600;
  unsigned data_bits = 8;  // the parity bit not counted
  Parity parity = Parity::kNone;
  unsigned stop_half_bits = 2;  // 0.5, 1, 1.5 or 2 stop bits as 1 to 4

  double BitPs() const { return 1e12 / baud; }
  // Start, data, parity and stop bits, in half bits.
  unsigned FrameHalfBits() const { return 2 * (1 + data_bits + (parity != Parity::kNone ? 1 : 0)) + stop_half_bits; }
  std::uint64_t CharPs() const;
  // Same bits, and rates within what a 16x oversampling receiver survives over a frame.
  bool Matches(const LineFormat& other) const;
};

struct Sampled {
  bool started = false;     // the receiver found a start bit; otherwise it took nothing
  std::uint16_t value = 0;  // data bits, the parity bit above them when the receiver expects one
  bool framing_error = false, parity_error = false;
  double end_ps = 0;  // from the sender's start bit: when the receiver looks for a start bit again
};

// As terminals write it: "57600 8E1", "9600 7O2".
std::string Describe(const LineFormat& format);

// The character value (or a break, the line held low) sent at `from`, sampled at `to`. The receiver
// looks for the falling edge of a start bit from hunt_ps after the sender's start bit on (0: it is
// ready in time; later when it was still busy with its previous frame and misses this start bit).
Sampled Resample(std::uint16_t value, bool brk, const LineFormat& from, const LineFormat& to, double hunt_ps = 0);

}  // namespace chip
