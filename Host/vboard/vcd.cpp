// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
#include "Host/vboard/vcd.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <fmt/core.h>

namespace vboard {

namespace {

struct SignalInfo {
  const char* name;
  bool idle;  // the level before anything happens
};
// Idle levels: LED off, button released (pulled up), serial lines and CAN recessive (high), BSY low.
constexpr SignalInfo kInfo[VcdWriter::kSignals] = {
    {"PA5_LED", false}, {"PC13_BUTTON", true}, {"USART2_TX", true},  {"USART2_RX", true},
    {"CAN_TX", true},   {"CAN_RX", true},      {"FLASH_BSY", false}, {"USER_PROGRAM", false},
};
// A frame sent from the firmware can be reported once it has ended, up to a frame's time (and its
// retries) after it started; changes are kept back that long before they are written.
constexpr std::uint64_t kHorizonPs = 50'000'000'000;  // 50 ms

char Id(unsigned s) { return static_cast<char>('!' + s); }

}  // namespace

VcdWriter::VcdWriter(const std::string& path) {
  file_ = std::fopen(path.c_str(), "w");
  if (file_ == nullptr) throw std::runtime_error(fmt::format("--vcd {}: {}", path, std::strerror(errno)));
  fmt::print(file_, "$comment kavrion-vboard: a virtual Nucleo-F091RC, virtual time $end\n$timescale 1 ns $end\n");
  fmt::print(file_, "$scope module board $end\n");
  for (unsigned s = 0; s < kSignals; ++s) fmt::print(file_, "$var wire 1 {} {} $end\n", Id(s), kInfo[s].name);
  fmt::print(file_, "$upscope $end\n$enddefinitions $end\n#0\n$dumpvars\n");
  for (unsigned s = 0; s < kSignals; ++s) {
    level_[s] = kInfo[s].idle;
    fmt::print(file_, "{}{}\n", level_[s] ? 1 : 0, Id(s));
  }
  fmt::print(file_, "$end\n");
}

VcdWriter::~VcdWriter() {
  Flush(0, true);
  std::fclose(file_);
}

void VcdWriter::Set(Signal s, bool level, std::uint64_t at_ps) { pending_.push({at_ps, seq_++, s, level}); }

void VcdWriter::Character(Signal s, std::uint8_t value, std::uint64_t start_ps, std::uint64_t bit_ps) {
  Set(s, false, start_ps);  // start bit
  for (unsigned i = 0; i < 8; ++i) Set(s, ((value >> i) & 1u) != 0, start_ps + (1 + i) * bit_ps);
  Set(s, true, start_ps + 9 * bit_ps);  // stop bit
}

void VcdWriter::CanFrame(const chip::CanFrame& frame, bool own, bool acked, std::uint64_t start_ps,
                         std::uint64_t bit_ps) {
  const std::vector<bool> bits = chip::StuffedBits(frame);
  std::uint64_t t = start_ps;
  for (bool b : bits) {
    if (own) Set(kCanTx, b, t);
    Set(kCanRx, b, t);
    t += bit_ps;
  }
  // CRC delimiter, ACK slot (the receiver drives it dominant), ACK delimiter, end of frame.
  if (own) Set(kCanTx, true, t);
  Set(kCanRx, true, t);
  t += bit_ps;
  if (acked) {
    if (!own) Set(kCanTx, false, t);  // the controller acknowledges what it received
    Set(kCanRx, false, t);
  }
  t += bit_ps;
  Set(kCanTx, true, t);
  Set(kCanRx, true, t);
}

void VcdWriter::Flush(std::uint64_t now_ps, bool final) {
  const std::uint64_t until = now_ps > kHorizonPs ? now_ps - kHorizonPs : 0;
  while (!pending_.empty() && (final || pending_.top().at_ps <= until)) {
    const Change c = pending_.top();
    pending_.pop();
    if (level_[c.signal] == c.level) continue;
    level_[c.signal] = c.level;
    // A change that comes later than the horizon allowed is put at the last time written.
    const std::uint64_t ns = std::max(c.at_ps / 1000, written_ns_);
    if (!any_written_ || ns != written_ns_) fmt::print(file_, "#{}\n", ns);
    any_written_ = true;
    written_ns_ = ns;
    fmt::print(file_, "{}{}\n", c.level ? 1 : 0, Id(c.signal));
  }
}

}  // namespace vboard
