// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
#include "Host/kavrion/master.h"

#include <fmt/core.h>

#include <thread>

#include "Host/kavrion/errors.h"

namespace kavrion {

namespace {

constexpr int kRetries = 2;
// A SYNCH whose answer was lost or garbled too is sent again, up to this many times in all.
constexpr int kSynchTries = 3;
// The longest answer of any command: a full packet.
constexpr std::size_t kAnswerBytes = 64;
// A serial bootloader drops a frame it has not received whole 100 ms after its length byte; past
// that, a SYNCH starts on a clean line.
constexpr std::chrono::milliseconds kFrameDropTime{120};
// A late answer widens the time-outs by this many times its lateness; the widening fades by a
// factor with every answer (to half after some 35) and is at most kMaxLateAllowance.
constexpr double kLateFactor = 4.0;
constexpr double kLateFade = 0.98;
constexpr std::chrono::seconds kMaxLateAllowance{4};
// The answer is watched for (Watch) from a little before the line could have carried the request and
// the shortest answer, allowing for a sleep that ends late and a board that runs ahead of the wall
// clock, to well past the board's work on an ordinary command; an answer later than that (a flash
// block being written, an adapter that gathers bytes) is waited for asleep.
constexpr std::chrono::microseconds kWatchBefore{100};
constexpr std::chrono::microseconds kWatchAfter{1000};
// Behind a link with a measured latency the watch starts this much before the answer is due (a
// latency measured once may be a little too long), but no earlier than the line allows.
constexpr std::chrono::microseconds kWatchLead{2000};

}  // namespace

Master::Master(Link& link, Trace trace) : link_(link), trace_(std::move(trace)) {}

void Master::Traced(const char* direction, std::span<const std::uint8_t> bytes) const {
  if (trace_) trace_(link_, direction, bytes);
}

Master::Seconds Master::LineTime(std::span<const std::uint8_t> packet, bool to_board) const {
  return Seconds(link_.LineSeconds(packet, to_board));
}

Master::Seconds Master::LateAllowance() const { return std::min<Seconds>(kLateFactor * late_, kMaxLateAllowance); }

Master::Seconds Master::Margin() const { return link_.AnswerMargin() + LateAllowance(); }

void Master::Sent(std::span<const std::uint8_t> packet) {
  if (trace_) trace_(link_, "->", packet);
  if (last_answer_) host_seconds_ += std::chrono::duration<double>(Clock::now() - *last_answer_).count();
  last_answer_.reset();
  link_.Send(packet);
  line_seconds_ += LineTime(packet, true).count();
  ++requests_;
}

std::optional<std::vector<std::uint8_t>> Master::Received(Clock::time_point deadline, Watch watch) {
  auto answer = link_.Receive(deadline, watch);
  if (answer) {
    if (trace_) trace_(link_, "<-", *answer);
    line_seconds_ += link_.LineSeconds(*answer, false);
  } else if (trace_) {
    trace_(link_, "--", {});
  }
  return answer;
}

std::optional<std::vector<std::uint8_t>> Master::Exchange(const xcp::Packet& packet, Seconds timeout,
                                                          std::optional<Seconds> expected) {
  ThrowIfInterrupted();
  link_.Flush();
  Sent(packet);
  const auto sent = Clock::now();
  constexpr std::uint8_t kShortestAnswer[] = {xcp::kPositive};
  const auto soonest =
      sent + std::chrono::duration_cast<Clock::duration>(LineTime(packet, true) + LineTime(kShortestAnswer, false));
  const auto due = soonest + std::chrono::duration_cast<Clock::duration>(latency_);
  const Watch watch{std::max(soonest, due - kWatchLead) - kWatchBefore, due + kWatchAfter};
  const auto deadline = sent + std::chrono::duration_cast<Clock::duration>(timeout);
  for (;;) {
    auto answer = Received(deadline, watch);
    if (!answer) return answer;
    // SYNCH alone is answered by FE 00, and FE 00 answers nothing else: one that comes to another
    // request answers a SYNCH whose time had run out, and one that does not come to a SYNCH is the
    // late answer of an earlier request. Either way the request's own answer is still to come.
    if (xcp::IsSynchAnswer(*answer) != (packet[0] == xcp::kSynch)) continue;
    last_answer_ = Clock::now();
    if (expected) late_ = std::max(late_ * kLateFade, Seconds(*last_answer_ - sent) - *expected - latency_);
    return answer;
  }
}

std::optional<Master::Seconds> Master::Synch(Seconds timeout) {
  const auto synch = xcp::Synch();
  const Seconds expected = LineTime(synch, true) + LineTime(std::vector<std::uint8_t>(2), false);
  const auto start = Clock::now();
  if (!Exchange(synch, timeout, expected)) return std::nullopt;
  return Seconds(Clock::now() - start);
}

void Master::Settle(Seconds longest) {
  const Seconds line = LineTime(xcp::Synch(), true) + LineTime(std::vector<std::uint8_t>(2), false);
  std::optional<Seconds> first;
  for (int attempt = 0; attempt < kSynchTries && !first; ++attempt) first = Synch(line + longest + Margin());
  if (!first)
    throw NoAnswer(
        fmt::format("{}: the board answered CONNECT but not SYNCH: check that one program alone uses the "
                    "link",
                    link_.Name()));
  // The first answer may have waited behind those of other CONNECTs; the second is the link's own.
  const auto second = Synch(*first + Margin());
  latency_ = std::max(Seconds(0), std::min(*first, second.value_or(*first)) - line);
}

bool Master::Resynch() {
  const Seconds expected = LineTime(xcp::Synch(), true) + LineTime(std::vector<std::uint8_t>(2), false);
  for (int attempt = 0; attempt < kSynchTries; ++attempt) {
    std::this_thread::sleep_for(kFrameDropTime);
    if (Synch(expected + latency_ + Margin())) return true;
  }
  return false;
}

std::vector<std::uint8_t> Master::Request(const xcp::Packet& packet, std::chrono::duration<double> work, Retry retry) {
  const Seconds expected = LineTime(packet, true) + LineTime(std::vector<std::uint8_t>(kAnswerBytes), false) + work;
  for (int attempt = 0;; ++attempt) {
    const Seconds timeout = expected + latency_ + Margin();
    if (auto answer = Exchange(packet, timeout, expected)) return *answer;
    if (retry == Retry::kNever || attempt == kRetries || !Resynch())
      throw NoAnswer(fmt::format("{}: no answer to {} within {:.0f} ms", link_.Name(), xcp::CommandName(packet[0]),
                                 std::chrono::duration<double, std::milli>(timeout).count()));
    ++retries_;
  }
}

std::optional<xcp::ConnectInfo> Master::TryConnect(std::chrono::milliseconds wait) {
  ThrowIfInterrupted();
  Sent(xcp::Connect());
  return ConnectAnswer(Clock::now() + wait);
}

std::optional<xcp::ConnectInfo> Master::ListenForConnect(Clock::time_point until) {
  ThrowIfInterrupted();
  return ConnectAnswer(until);
}

std::optional<xcp::ConnectInfo> Master::ConnectAnswer(Clock::time_point until) {
  // Anything else is an application's output, or an answer to an earlier request: listen on.
  while (auto answer = Received(until, Watch{until, until})) {
    const auto reply = xcp::ParseConnectReply(*answer);
    if (reply.kind == xcp::ConnectReply::Kind::kConnected) {
      last_answer_ = Clock::now();
      return reply.info;
    }
    if (reply.kind != xcp::ConnectReply::Kind::kNothing) {
      application_reply_ = reply;
      return std::nullopt;
    }
  }
  return std::nullopt;
}

std::optional<std::vector<std::uint8_t>> Master::SendAndListen(const xcp::Packet& packet,
                                                               std::chrono::duration<double> wait) {
  // A board that has answered late may answer this late too.
  return Exchange(packet, LineTime(packet, true) + wait + latency_ + LateAllowance(), std::nullopt);
}

}  // namespace kavrion
