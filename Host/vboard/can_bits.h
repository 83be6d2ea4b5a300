// A CAN frame as bits on the wire, for the waveform and for the time a frame takes.
#pragma once

#include <vector>

#include "Chip/can_frame.h"

namespace vboard {

// The bits from SOF to the end of the CRC, stuffed, as the sender drives them (false: dominant).
std::vector<bool> CanFrameBits(const chip::CanFrame& frame);

}  // namespace vboard
