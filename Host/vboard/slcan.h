// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// The Lawicel (slcan) ASCII protocol of serial CAN adapters, as python-can, slcand and similar tools
// speak it: commands end with CR, answers are CR (done) or BEL (refused).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "Chip/can_frame.h"

namespace vboard {

class Slcan {
 public:
  struct Result {
    std::string reply;
    std::optional<chip::CanFrame> send;  // a frame the tool puts on the bus
  };

  // One command, without its CR.
  Result Command(const std::string& line);
  // A frame from the bus as the adapter reports it, CR included; with time stamps on, the
  // millisecond count (modulo 60000) follows as four hex digits.
  std::string Format(const chip::CanFrame& frame, std::uint64_t now_ms) const;

  // The channel is open for traffic ('O', or 'L' to listen only).
  bool open() const { return open_; }
  bool listen_only() const { return listen_only_; }
  std::uint32_t bitrate() const { return bitrate_; }

 private:
  Result Transmit(const std::string& line);

  bool open_ = false;
  bool listen_only_ = false;
  bool timestamps_ = false;
  std::uint32_t bitrate_ = 0;  // 0 until the tool sets one
};

}  // namespace vboard
