// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// The host's node on the CAN bus: sends XCP requests (or any frame) while the bootloader's loop runs
// on the chip model, and collects the frames the bootloader sends, acknowledging them or not.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "Chip/chip.h"

namespace kvr::test {

class CanHost {
 public:
  using Packet = std::vector<std::uint8_t>;
  static constexpr std::uint32_t kRequestId = 0x667, kResponseId = 0x7E1;

  explicit CanHost(chip::Chip& mcu);

  // One pass of the bootloader's loop (BootTask by default).
  std::function<void()> poll;

  // Whether this node acknowledges the bootloader's frames; unacknowledged ones stay in their mailbox.
  void Acknowledge(bool on) { mcu_.can().bus_acknowledges = on; }
  void Send(const chip::CanFrame& frame) { mcu_.can().InjectFrame(frame); }
  // A data frame on the request identifier whose DLC is the packet's length.
  static chip::CanFrame Request(std::span<const std::uint8_t> packet);
  // The data bytes a frame carries.
  static Packet Bytes(const chip::CanFrame& frame);

  // Runs the loop until `count` frames have come, or `limit_ms` of virtual time have passed;
  // returns every frame received so far.
  std::vector<chip::TimedCanFrame> Collect(std::size_t count, std::uint64_t limit_ms = 100);
  // Sends one frame and returns the oldest frame not collected yet, if one comes within limit_ms.
  std::optional<chip::TimedCanFrame> Transact(const chip::CanFrame& frame, std::uint64_t limit_ms = 100);
  // Runs the loop for ms of virtual time; frames that come meanwhile wait for the next Collect.
  void Run(std::uint64_t ms);

 private:
  void Gather();

  chip::Chip& mcu_;
  std::vector<chip::TimedCanFrame> frames_;
};

}  // namespace kvr::test
