// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// --vcd FILE: the board's pins as a logic analyser would record them, in Value Change Dump format
// (GTKWave, PulseView, sigrok-cli): the LED PA5, the button PC13, USART2's TX and RX bit by bit,
// the CAN controller's TX pin and the bus as RX sees it, the flash interface's BSY, and whether the
// user program runs; on virtual time since power-on, in nanoseconds.
#pragma once

#include <cstdint>
#include <cstdio>
#include <queue>
#include <string>
#include <vector>

#include "Chip/can_frame.h"

namespace vboard {

class VcdWriter {
 public:
  enum Signal : unsigned { kLed, kButton, kUsartTx, kUsartRx, kCanTx, kCanRx, kFlashBusy, kUserProgram, kSignals };

  // Throws std::runtime_error when the file cannot be written.
  explicit VcdWriter(const std::string& path);
  ~VcdWriter();
  VcdWriter(const VcdWriter&) = delete;
  VcdWriter& operator=(const VcdWriter&) = delete;

  // A level from at_ps on. Changes may come out of order by up to the horizon of Flush.
  void Set(Signal s, bool level, std::uint64_t at_ps);
  // One 8N1 character whose start bit begins at start_ps, bit_ps a bit.
  void Character(Signal s, std::uint8_t value, std::uint64_t start_ps, std::uint64_t bit_ps);
  // One CAN frame on the bus from start_ps: the sender's pin carries its bits (stuffed, with CRC),
  // the bus (RX) the same with the receiver's dominant acknowledgement when acked.
  void CanFrame(const chip::CanFrame& frame, bool own, bool acked, std::uint64_t start_ps, std::uint64_t bit_ps);
  // Writes every change before now_ps minus a horizon (later ones may still be preceded); all of
  // them when final.
  void Flush(std::uint64_t now_ps, bool final = false);

 private:
  struct Change {
    std::uint64_t at_ps;
    std::uint64_t seq;  // keeps changes at one time in the order they came
    unsigned signal;
    bool level;
    bool operator>(const Change& o) const { return at_ps != o.at_ps ? at_ps > o.at_ps : seq > o.seq; }
  };

  std::FILE* file_ = nullptr;
  std::priority_queue<Change, std::vector<Change>, std::greater<>> pending_;
  std::uint64_t seq_ = 0;
  std::uint64_t written_ns_ = 0;
  bool any_written_ = false;
  bool level_[kSignals] = {};
};

}  // namespace vboard
