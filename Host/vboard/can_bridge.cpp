// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
#include "Host/vboard/can_bridge.h"

#include <algorithm>

#include <fmt/core.h>

namespace vboard {

namespace {

// Carries CAN frames between the emulated controller and host clients on an slcan pseudo-terminal
// and an optional socketcand server. Poll reads the clients and passes their frames through
// FromHost and ToBus into the controller; the controller's callback brings the firmware's frames
// to Deliver and ToHost. With latency set, both directions queue, and frames move on only when
// Poll finds them due. The two directions share the drop count and the time at which the drawn bus
// is free.
constexpr std::uint32_t kRf0rFmp = 0x3u;

// A standard frame with id 0x123 and bytes 01 AB gives "123 [2] 01 AB"; a remote frame has a
// length but no data to print.
std::string Show(const chip::CanFrame& f) {
  std::string s = fmt::format("{:0{}X} [{}]", f.id, f.extended ? 8 : 3, f.dlc);
  if (f.remote) return s + " remote";
  for (unsigned i = 0; i < f.DataBytes(); ++i) s += fmt::format(" {:02X}", f.data[i]);
  return s;
}

}  // namespace

CanBridge::CanBridge(chip::BxCan& can, const std::string& slcan_link, std::optional<unsigned> socketcand_port,
                     std::uint32_t socketcand_bitrate, std::function<void(const std::string&)> trace, Latency latency)
    : can_(can),
      slcan_pty_(slcan_link),
      socketcand_bitrate_(socketcand_bitrate),
      trace_(std::move(trace)),
      delayed_(latency.any()),
      from_host_(latency, 3),
      to_host_(latency, 4) {
  if (socketcand_port) socketcand_ = std::make_unique<SocketcandServer>(*socketcand_port);
  can_.on_frame_sent = [this](const chip::TimedCanFrame& sent) { Deliver(sent); };
  Attach();
}

// The callback holds this, so it must not outlive the bridge.
CanBridge::~CanBridge() { can_.on_frame_sent = nullptr; }

std::vector<std::string> CanBridge::Endpoints() const {
  std::vector<std::string> out{fmt::format("can-slcan: {}", slcan_pty_.name())};
  if (socketcand_) out.push_back(fmt::format("can-socketcand: 127.0.0.1:{}", socketcand_->port()));
  return out;
}

std::vector<int> CanBridge::fds() const {
  std::vector<int> out{slcan_pty_.fd()};
  if (socketcand_) {
    const auto more = socketcand_->fds();
    out.insert(out.end(), more.begin(), more.end());
  }
  return out;
}

void CanBridge::Attach() {
  // One node stands for every client; the one attached most recently sets its speed.
  const bool slcan = slcan_.open();
  const bool socketcand = socketcand_ && socketcand_->Attached();
  // With both attached, slcan's rate is taken; with neither, the last rate stays.
  if (slcan) can_.bus_bitrate = slcan_.bitrate();
  else if (socketcand) can_.bus_bitrate = socketcand_bitrate_;
  // A listen-only slcan client gives no acknowledgement, so alone it leaves the firmware's frames
  // unacknowledged.
  can_.bus_acknowledges = (slcan && !slcan_.listen_only()) || socketcand;
}

void CanBridge::Poll(std::uint64_t now_ps) {
  std::uint8_t buf[512];
  for (std::size_t n; (n = slcan_pty_.Read(buf, sizeof buf)) != 0;)
    slcan_pending_.append(reinterpret_cast<char*>(buf), n);
  // A command may arrive split over several polls, so an unfinished tail stays pending.
  for (std::size_t end; (end = slcan_pending_.find_first_of("\r\n")) != std::string::npos;) {
    const std::string line = slcan_pending_.substr(0, end);
    slcan_pending_.erase(0, end + 1);
    const bool was_open = slcan_.open();
    Slcan::Result r = slcan_.Command(line);
    slcan_pty_.Write(r.reply);
    if (slcan_.open() != was_open) Attach();
    if (r.send) FromHost(*r.send, "slcan", now_ps);
  }
  if (slcan_pending_.size() > 4096) slcan_pending_.clear();  // no command is that long
  if (socketcand_) {
    const bool was = socketcand_->Attached();
    const auto frames = socketcand_->Poll();
    // Attach comes before the frames are passed on, so they meet the new client's bitrate.
    if (socketcand_->Attached() != was) Attach();
    for (const auto& f : frames) FromHost(f, "socketcand", now_ps);
  }
  if (delayed_) {
    for (const HostFrame* f; (f = from_host_.Due()) != nullptr; from_host_.Pop()) ToBus(f->frame, f->via, now_ps);
    for (const chip::TimedCanFrame* f; (f = to_host_.Due()) != nullptr; to_host_.Pop()) ToHost(*f);
  }
}

void CanBridge::FromHost(const chip::CanFrame& frame, const char* via, std::uint64_t now_ps) {
  if (delayed_) from_host_.Push({frame, via});
  else ToBus(frame, via, now_ps);
}

void CanBridge::ToBus(const chip::CanFrame& frame, const char* via, std::uint64_t now_ps) {
  // Counted when a frame leaves the latency queue, whichever direction it goes.
  if (drop_ > 0) {
    --drop_;
    if (trace_) trace_(fmt::format("can: {} -> bus {} dropped (control)", via, Show(frame)));
    return;
  }
  if (trace_) trace_(fmt::format("can: {} -> bus {}", via, Show(frame)));
  host_wait_.Asked(now_ps);
  // The zero check also guards the division: 500000 bit/s gives 2,000,000 ps a bit.
  if (on_bus_frame && can_.bus_bitrate != 0) {
    // The host's frame waits for the bus; arbitration with a frame of the firmware is not drawn.
    const std::uint64_t bit = 1'000'000'000'000ull / can_.bus_bitrate;
    const std::uint64_t start = std::max(now_ps, bus_free_ps_);
    // The controller acknowledges in normal mode (MSR INAK and SLAK clear) at the host's rate.
    const std::uint64_t own_bit = can_.BitPs();
    // Rates may differ by about 1%: against a 2,000,000 ps bit, an own bit of 2,020,000 passes and
    // 2,030,000 does not.
    const bool acked =
        (can_.Peek(chip::BxCan::kMsr, 4) & 0x3u) == 0 && own_bit + own_bit / 100 >= bit && bit + bit / 100 >= own_bit;
    on_bus_frame(frame, false, acked, start, bit);
    bus_free_ps_ = start + (chip::StuffedBits(frame).size() + 3 + 7 + 3) * bit;  // delimiters, ACK, EOF, intermission
  }
  // Injected at now_ps even when the drawn frame starts later; bus_free_ps_ shapes only the
  // waveform.
  can_.InjectFrameAt(frame, now_ps);
}

void CanBridge::Deliver(const chip::TimedCanFrame& sent) {
  // Taken before the queue and the drop, so neither affects the measured answer time.
  host_wait_.Answered(sent.end_ps);
  if (on_bus_frame) {
    on_bus_frame(sent.frame, true, true, sent.start_ps, can_.BitPs());  // told only once acknowledged
    // Adds three bits of intermission, and never moves back a later time booked by a host frame.
    bus_free_ps_ = std::max(bus_free_ps_, sent.end_ps + 3 * can_.BitPs());
  }
  if (delayed_) to_host_.Push(sent);
  else ToHost(sent);
}

void CanBridge::ToHost(const chip::TimedCanFrame& sent) {
  if (drop_ > 0) {
    --drop_;
    if (trace_) trace_(fmt::format("can: bus -> host {} dropped (control)", Show(sent.frame)));
    return;
  }
  if (trace_) trace_(fmt::format("can: bus -> host {}", Show(sent.frame)));
  const std::uint64_t ms = sent.end_ps / 1'000'000'000ull;
  // A client set to another bitrate than the bus gets nothing.
  if (slcan_.open() && slcan_.bitrate() == can_.bus_bitrate) slcan_pty_.Write(slcan_.Format(sent.frame, ms));
  if (socketcand_ && socketcand_bitrate_ == can_.bus_bitrate)
    socketcand_->Send(sent.frame, static_cast<double>(sent.end_ps) / 1e12);
}

bool CanBridge::Receiving() { return (can_.Peek(chip::BxCan::kRf0r, 4) & kRf0rFmp) != 0; }

}  // namespace vboard
