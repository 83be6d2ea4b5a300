// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
#include "Chip/can_sampling.h"

#include <algorithm>

namespace chip {

bool SamplesEveryBit(const std::vector<bool>& bits, std::uint64_t sender_bit_ps, const CanBitTiming& rx) {
  if (rx.quanta == 0 || rx.sample == 0 || rx.sample >= rx.quanta || rx.quantum_ps == 0) return false;
  const std::int64_t tq = static_cast<std::int64_t>(rx.quantum_ps), th = static_cast<std::int64_t>(sender_bit_ps);
  const std::int64_t sjw = rx.jump_width, quanta = rx.quanta, sample = rx.sample;
  std::int64_t start = 0;  // where the receiver's current bit begins: at the start-of-frame edge
  std::int64_t previous_sample = -1;
  for (std::size_t k = 0; k < bits.size(); k++) {
    const std::int64_t edge = static_cast<std::int64_t>(k) * th;  // the sender's bit k begins
    std::int64_t lengthen = 0;
    if (k > 0 && bits[k - 1] && !bits[k]) {
      if (edge < start) {
        // Early: the edge falls in the previous bit's second segment, which ends that much sooner.
        if (edge <= previous_sample) return false;
        start -= std::min((start - edge + tq - 1) / tq, sjw) * tq;
      } else {
        // Late: the edge falls in this bit's first segment, which grows; past the sample point, this
        // bit has been sampled before the sender began it.
        const std::int64_t late = (edge - start) / tq;
        if (late >= sample) return false;
        lengthen = std::min(late, sjw);
      }
    }
    const std::int64_t at = start + (sample + lengthen) * tq;
    if (at < edge || at >= edge + th) return false;  // a neighbour's value taken for this bit's
    previous_sample = at;
    start += (quanta + lengthen) * tq;
  }
  return true;
}

}  // namespace chip
