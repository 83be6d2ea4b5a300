// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
#include "Host/vboard/serial_bridge.h"

#include <algorithm>

#include <fmt/core.h>

namespace vboard {

namespace {
constexpr std::uint32_t kIsrRxne = 1u << 5;
// Bytes from the host held by the latency at most; the rest waits in the terminal's buffer, as it
// would in an adapter's, and a host that writes faster than the line carries is held back.
constexpr std::size_t kMaxHeld = 4096;
// The board serves its terminal about once a millisecond of virtual time when the terminal has
// nothing new; bytes held for a latency are put on the line that far ahead, to keep it busy in
// between.
constexpr std::uint64_t kHeldReachPs = 2'000'000'000;
}  // namespace

SerialBridge::SerialBridge(chip::Usart& usart, const std::string& link, Latency latency)
    : usart_(usart), pty_(link), delayed_(latency.any()), to_host_(latency, 1), from_host_(latency, 2) {
  usart_.on_transmit = [this](const chip::Usart::LineByte& byte) {
    if (delayed_) to_host_.Push(byte);
    else ToHost(byte);
    host_errors_.framing += byte.framing_error ? 1 : 0;
    host_errors_.parity += byte.parity_error ? 1 : 0;
    host_wait_.Answered(byte.at_ps);
    if (on_character) {
      const double baud = usart_.BaudRate();
      const auto bit = baud > 0 ? static_cast<std::uint64_t>(1e12 / baud) : usart_.LineCharPs() / 10;
      on_character(true, byte.value, byte.at_ps - 10 * bit, bit);  // at_ps: the end of its stop bit
    }
  };
}

SerialBridge::~SerialBridge() { usart_.on_transmit = nullptr; }

void SerialBridge::ToHost(const chip::Usart::LineByte& byte) {
  if (byte.framing_error || byte.parity_error) pty_.WriteWithError(byte.value);
  else pty_.Write(&byte.value, 1);
}

bool SerialBridge::WantsInput(std::uint64_t now_ps, std::uint64_t horizon_ps) const {
  // Behind a latency, bytes are taken as they come, to be held for their time.
  if (delayed_) return from_host_.size() < kMaxHeld;
  return usart_.HostLineFreeAtPs() < now_ps + horizon_ps;
}

void SerialBridge::HoldFromHost() {
  std::uint8_t in[256];
  while (from_host_.size() < kMaxHeld) {
    const std::size_t n = pty_.Read(in, std::min(sizeof in, kMaxHeld - from_host_.size()));
    if (n == 0) break;
    for (std::size_t i = 0; i < n; ++i) from_host_.Push(in[i]);
  }
}

std::size_t SerialBridge::TakeFromHost(std::uint8_t* buf, std::size_t room) {
  if (!delayed_) return pty_.Read(buf, room);
  std::size_t n = 0;
  for (const std::uint8_t* b; n < room && (b = from_host_.Due()) != nullptr; from_host_.Pop()) buf[n++] = *b;
  return n;
}

void SerialBridge::Feed(std::uint64_t now_ps, std::uint64_t horizon_ps) {
  // The host's side of the line runs at the rate and frame format its client set on the terminal,
  // as an adapter does: at another one than the firmware's, both ends see framing or parity errors
  // and garbage.
  if (const chip::LineFormat format = pty_.Format(); format.baud != 0) usart_.line = format;
  if (delayed_) {
    for (const chip::Usart::LineByte* b; (b = to_host_.Due()) != nullptr; to_host_.Pop()) ToHost(*b);
    HoldFromHost();
  }
  const std::uint64_t free_at = usart_.HostLineFreeAtPs();
  const std::uint64_t until = now_ps + (delayed_ ? std::max(horizon_ps, kHeldReachPs) : horizon_ps);
  if (free_at >= until) return;
  std::uint8_t buf[256];
  const std::uint64_t room = (until - free_at) / usart_.LineCharPs() + 1;
  const std::size_t n = TakeFromHost(buf, room < sizeof buf ? static_cast<std::size_t>(room) : sizeof buf);
  if (n == 0) return;
  host_wait_.Asked(now_ps);
  if (on_character) {
    const std::uint64_t chr = usart_.LineCharPs();
    const std::uint64_t first = std::max(now_ps, usart_.HostLineFreeAtPs());
    for (std::size_t i = 0; i < n; ++i) on_character(false, buf[i], first + i * chr, chr / 10);
  }
  usart_.HostSend({buf, n});
}

std::optional<std::string> SerialBridge::ErrorReport(std::uint64_t now_ps) {
  constexpr std::uint64_t kEveryPs = 100'000'000'000ull;
  const chip::Usart::LineErrors& usart = usart_.receive_errors();
  const std::uint64_t total = usart.framing + usart.parity + host_errors_.framing + host_errors_.parity;
  // The first report goes out at once because reported_ is still 0. Later errors are held until
  // 100 ms after the last report and then appear together as new totals.
  if (total == reported_ || (reported_ != 0 && now_ps < last_report_ps_ + kEveryPs)) return std::nullopt;
  reported_ = total;
  last_report_ps_ = now_ps;
  return fmt::format(
      "serial: line errors so far: USART2 {} framing, {} parity; the host {} framing, {} parity (the host's line {}, "
      "USART2's {})",
      usart.framing, usart.parity, host_errors_.framing, host_errors_.parity, chip::Describe(usart_.line),
      chip::Describe(usart_.Format()));
}

bool SerialBridge::Receiving(std::uint64_t now_ps) {
  return usart_.HostLineFreeAtPs() > now_ps || (usart_.Peek(chip::Usart::kIsr, 4) & kIsrRxne) != 0;
}

}  // namespace vboard
