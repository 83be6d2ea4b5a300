// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
#include "Tests/support/can_host.h"

#include <algorithm>

#include "boot.h"

namespace kvr::test {

namespace {
constexpr std::uint64_t kPsPerMs = 1'000'000'000ull;
}  // namespace

CanHost::CanHost(chip::Chip& mcu) : poll([] { BootTask(); }), mcu_(mcu) {}

chip::CanFrame CanHost::Request(std::span<const std::uint8_t> packet) {
  chip::CanFrame f{.id = kRequestId};
  // A classic CAN frame holds 8 bytes, so a longer packet is cut: of 10 bytes, the first 8 go out.
  f.dlc = static_cast<std::uint8_t>(std::min<std::size_t>(packet.size(), 8));
  std::copy_n(packet.begin(), f.dlc, f.data.begin());
  return f;
}

CanHost::Packet CanHost::Bytes(const chip::CanFrame& frame) {
  return Packet(frame.data.begin(), frame.data.begin() + frame.DataBytes());
}

void CanHost::Gather() {
  for (auto& f : mcu_.can().TakeSentFrames()) frames_.push_back(f);
}

std::vector<chip::TimedCanFrame> CanHost::Collect(std::size_t count, std::uint64_t limit_ms) {
  const std::uint64_t end = mcu_.clock().NowPs() + limit_ms * kPsPerMs;
  Gather();
  // Time is checked between passes, so the last one may overrun the limit. With enough frames
  // already waiting, the loop does not run at all.
  while (frames_.size() < count && mcu_.clock().NowPs() < end) {
    poll();
    Gather();
  }
  std::vector<chip::TimedCanFrame> out;
  out.swap(frames_);
  return out;
}

std::optional<chip::TimedCanFrame> CanHost::Transact(const chip::CanFrame& frame, std::uint64_t limit_ms) {
  Send(frame);
  // Waits for one frame beyond those already held: with two waiting, Collect aims for three, the
  // oldest is returned and the other two go back in order.
  std::vector<chip::TimedCanFrame> got = Collect(frames_.size() + 1, limit_ms);
  if (got.empty()) return std::nullopt;
  const chip::TimedCanFrame first = got.front();
  frames_.assign(got.begin() + 1, got.end());
  return first;
}

// No count reaches SIZE_MAX, so only the time limit ends this.
void CanHost::Run(std::uint64_t ms) { frames_ = Collect(SIZE_MAX, ms); }

}  // namespace kvr::test
