// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// The host end of the USART2 line: sends frames (a length byte, then the packet) at the line's pace
// while the bootloader's loop runs on the chip model, and collects the frames the bootloader sends.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "Chip/chip.h"

namespace kvr::test {

class SerialHost {
 public:
  using Packet = std::vector<std::uint8_t>;

  explicit SerialHost(chip::Chip& mcu);

  // One pass of the bootloader's loop (BootTask by default).
  std::function<void()> poll;
  // Extra virtual time each pass costs, for a loop slower than its modelled bus accesses.
  std::uint64_t pass_cycles = 0;

  // Puts bytes on the line, back to back after whatever is still on its way.
  void Send(std::span<const std::uint8_t> bytes);
  void SendFrame(std::span<const std::uint8_t> packet);
  // Runs the loop until `count` frames have come back complete, or `limit_ms` of virtual time have
  // passed; returns every frame received so far (packets without their length byte).
  std::vector<Packet> Collect(std::size_t count, std::uint64_t limit_ms = 100);
  // Sends one frame and returns the oldest frame not collected yet, if one comes within limit_ms.
  std::optional<Packet> Transact(std::span<const std::uint8_t> packet, std::uint64_t limit_ms = 100);
  // Runs the loop for ms of virtual time; frames that arrive meanwhile wait for the next Collect.
  void Run(std::uint64_t ms);
  // Runs the loop until every byte sent so far has arrived.
  void RunUntilSent();
  // Whether the bootloader has sent a byte that did not make a complete frame yet.
  bool PartialFrame() const { return !rx_.empty(); }

 private:
  void Pass();
  void Gather();
  template <typename Done>
  void RunUntil(std::uint64_t limit_ms, Done done);

  chip::Chip& mcu_;
  std::deque<std::uint8_t> rx_;
  std::vector<Packet> frames_;
};

}  // namespace kvr::test
