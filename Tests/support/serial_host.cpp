// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
#include "Tests/support/serial_host.h"

#include <gtest/gtest.h>

#include "boot.h"

namespace kvr::test {

namespace {
constexpr std::uint64_t kPsPerMs = 1'000'000'000ull;
}  // namespace

SerialHost::SerialHost(chip::Chip& mcu) : poll([] { BootTask(); }), mcu_(mcu) {}

void SerialHost::Send(std::span<const std::uint8_t> bytes) { mcu_.usart2().HostSend(bytes); }

void SerialHost::SendFrame(std::span<const std::uint8_t> packet) {
  const std::uint8_t len = static_cast<std::uint8_t>(packet.size());
  Send({&len, 1});
  Send(packet);
}

void SerialHost::Pass() {
  poll();
  // Added on top of the time that poll itself consumes; with the default 0 the clock moves only
  // through the loop's own accesses.
  mcu_.clock().Advance(pass_cycles);
}

void SerialHost::Gather() {
  for (const auto& b : mcu_.usart2().TakeTransmitted()) {
    EXPECT_FALSE(b.framing_error) << "the host could not read a byte at its line speed";
    rx_.push_back(b.value);
  }
  // The front byte is a packet length n, and a frame is complete once n + 1 bytes are there. With
  // 8 in front, 8 bytes still wait and 9 make a frame. Looping takes out several frames that
  // arrived together; a rest stays in rx_ for the next pass.
  while (!rx_.empty() && rx_.size() > rx_.front()) {
    const std::size_t len = rx_.front();
    frames_.emplace_back(rx_.begin() + 1, rx_.begin() + 1 + static_cast<std::ptrdiff_t>(len));
    rx_.erase(rx_.begin(), rx_.begin() + 1 + static_cast<std::ptrdiff_t>(len));
  }
}

// The condition is tested before the first pass, so a request already met costs no virtual time.
template <typename Done>
void SerialHost::RunUntil(std::uint64_t limit_ms, Done done) {
  const std::uint64_t end = mcu_.clock().NowPs() + limit_ms * kPsPerMs;
  while (!done() && mcu_.clock().NowPs() < end) {
    Pass();
    Gather();
  }
}

std::vector<SerialHost::Packet> SerialHost::Collect(std::size_t count, std::uint64_t limit_ms) {
  RunUntil(limit_ms, [&] { return frames_.size() >= count; });
  std::vector<Packet> out;
  out.swap(frames_);
  return out;
}

std::optional<SerialHost::Packet> SerialHost::Transact(std::span<const std::uint8_t> packet, std::uint64_t limit_ms) {
  SendFrame(packet);
  // A frame left over from earlier satisfies this at once, and is then the one returned.
  RunUntil(limit_ms, [&] { return !frames_.empty(); });
  if (frames_.empty()) return std::nullopt;
  Packet first = frames_.front();
  frames_.erase(frames_.begin());
  return first;
}

void SerialHost::Run(std::uint64_t ms) {
  RunUntil(ms, [] { return false; });
}

void SerialHost::RunUntilSent() {
  // Read once, before the loop: bytes queued by poll during the wait do not extend it.
  const std::uint64_t free_at = mcu_.usart2().HostLineFreeAtPs();
  while (mcu_.clock().NowPs() < free_at) {
    Pass();
    Gather();
  }
}

}  // namespace kvr::test
