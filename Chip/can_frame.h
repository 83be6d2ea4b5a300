// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// A classic CAN frame as it travels on the bus, shared by the bxCAN model, the tests' host node and
// the virtual board's bridges to host CAN tools.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <initializer_list>
#include <vector>

namespace chip {

struct CanFrame {
  static constexpr std::uint32_t kMaxStdId = 0x7FF, kMaxExtId = 0x1FFFFFFF;

  std::uint32_t id = 0;  // 11 bits, or 29 when extended
  bool extended = false;
  bool remote = false;
  std::uint8_t dlc = 0;  // the 4-bit code as sent: 9 to 15 still carry 8 bytes
  std::array<std::uint8_t, 8> data{};

  // Bytes on the bus: none in a remote frame, at most 8 whatever the code says.
  unsigned DataBytes() const { return remote ? 0u : std::min<unsigned>(dlc, 8u); }

  // A data frame carrying `bytes` (at most 8), its DLC their number.
  static CanFrame Data(std::uint32_t id, std::initializer_list<std::uint8_t> bytes, bool extended = false) {
    CanFrame f{.id = id, .extended = extended};
    f.dlc = static_cast<std::uint8_t>(std::min<std::size_t>(bytes.size(), 8));
    std::copy_n(bytes.begin(), f.dlc, f.data.begin());
    return f;
  }
  static CanFrame Remote(std::uint32_t id, std::uint8_t dlc, bool extended = false) {
    return CanFrame{.id = id, .extended = extended, .remote = true, .dlc = dlc};
  }

  bool operator==(const CanFrame&) const = default;
};

// The frame's bits from start of frame to the end of the CRC as its sender drives them, with the
// stuff bit that follows every five equal ones (false: dominant).
std::vector<bool> StuffedBits(const CanFrame& frame);
// Their number, worked out without keeping them (the controller asks at every frame it starts).
unsigned StuffedBitCount(const CanFrame& frame);

// A frame that went over the bus: from its start-of-frame bit to the end of its end-of-frame field.
struct TimedCanFrame {
  CanFrame frame;
  std::uint64_t start_ps = 0;
  std::uint64_t end_ps = 0;
};

}  // namespace chip
