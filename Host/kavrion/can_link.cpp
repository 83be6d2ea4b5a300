// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
#include "Host/kavrion/can_link.h"

#include <fmt/core.h>

#include <algorithm>
#include <charconv>

#include "Host/kavrion/errors.h"

namespace kavrion {

namespace {

// After the CRC: its delimiter, the ACK slot and delimiter, the end of frame; then the intermission
// every frame waits after the one before.
constexpr unsigned kAfterCrcBits = 1 + 2 + 7, kIntermissionBits = 3;

}  // namespace

// Hex digits of either case are taken, but no sign, space or "0x" prefix; a value over 32 bits
// gives nullopt.
std::optional<std::uint32_t> ParseHex(std::string_view s) {
  std::uint32_t v = 0;
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 16);
  // from_chars stops at the first character it can't use, so "7g" would pass as 7 without the end
  // check.
  if (s.empty() || ec != std::errc{} || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

CanLink::CanLink(std::unique_ptr<CanPort> port, const CanIds& ids) : port_(std::move(port)), ids_(ids) {}

// Cuts a packet to 8 bytes without an error, so a caller that must not lose data checks the length
// first, as Send does.
chip::CanFrame CanLink::Frame(std::span<const std::uint8_t> packet, bool to_board) const {
  chip::CanFrame f{.id = to_board ? ids_.to_board : ids_.from_board,
                   .extended = ids_.extended,
                   .dlc = static_cast<std::uint8_t>(std::min(packet.size(), kCanMaxPacket))};
  std::copy_n(packet.begin(), f.dlc, f.data.begin());
  return f;
}

void CanLink::Send(std::span<const std::uint8_t> packet) {
  if (packet.size() > kCanMaxPacket)
    throw LinkError(fmt::format("{}: a packet of {} bytes does not fit a CAN frame", Name(), packet.size()));
  port_->Send(Frame(packet, true));
}

std::optional<std::vector<std::uint8_t>> CanLink::Receive(Clock::time_point deadline, Watch watch) {
  // The deadline is a point in time, so frames passed over do not extend the wait.
  for (;;) {
    const auto frame = port_->Receive(deadline, watch);
    if (!frame) return std::nullopt;
    // An 11-bit and a 29-bit identifier can be the same number, hence the comparison of formats
    // too.
    if (frame->id != ids_.from_board || frame->remote || frame->extended != ids_.extended) continue;
    return std::vector<std::uint8_t>(frame->data.begin(), frame->data.begin() + frame->DataBytes());
  }
}

double CanLink::LineSeconds(std::span<const std::uint8_t> packet, bool to_board) const {
  // Stuffing depends on the packet's bytes, so the real frame is built; the 13 bits added are
  // never stuffed. With 107 stuffed bits, 120 at 500000 bit/s take 240 us.
  const auto bits = chip::StuffedBits(Frame(packet, to_board)).size() + kAfterCrcBits + kIntermissionBits;
  return static_cast<double>(bits) / port_->bitrate();
}

}  // namespace kavrion
