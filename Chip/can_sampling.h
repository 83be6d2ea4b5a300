// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// How a CAN node samples another node's frame when their clocks differ: hard synchronisation on the
// start of frame, then at each recessive-to-dominant edge a resynchronisation of at most the jump
// width (ISO 11898-1). A receiver whose sample point slips into a neighbouring bit loses the frame.
#pragma once

#include <cstdint>
#include <vector>

namespace chip {

struct CanBitTiming {
  unsigned quanta = 16;     // per bit: 1 (synchronisation) + segment 1 + segment 2
  unsigned sample = 14;     // quanta before the sample point: 1 + segment 1
  unsigned jump_width = 2;  // the most a resynchronisation moves the bit, in quanta
  std::uint64_t quantum_ps = 125'000;
};

// Whether a receiver of this timing samples each of `bits` (from the start of frame on, false:
// dominant, one every sender_bit_ps) within that bit.
bool SamplesEveryBit(const std::vector<bool>& bits, std::uint64_t sender_bit_ps, const CanBitTiming& rx);

}  // namespace chip
