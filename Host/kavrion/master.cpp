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

}  // namespace

Master::Master(Link& link, Trace trace) : link_(link), trace_(std::move(trace)) {}

Master::Seconds Master::LineTime(std::span<const std::uint8_t> packet, bool to_board) const {
  return Seconds(link_.LineSeconds(packet, to_board));
}

Master::Seconds Master::LateAllowance() const { return std::min<Seconds>(kLateFactor * late_, kMaxLateAllowance); }

Master::Seconds Master::Margin() const { return link_.AnswerMargin() + LateAllowance(); }

std::optional<std::vector<std::uint8_t>> Master::Exchange(const xcp::Packet& packet, Seconds timeout,
                                                          std::optional<Seconds> expected) {
  ThrowIfInterrupted();
  link_.Flush();
  if (trace_) trace_(link_, "->", packet);
  if (last_answer_) host_seconds_ += std::chrono::duration<double>(Clock::now() - *last_answer_).count();
  link_.Send(packet);
  const auto sent = Clock::now();
  constexpr std::uint8_t kShortestAnswer[] = {xcp::kPositive};
  const Seconds request_line = LineTime(packet, true);
  const auto soonest =
      sent + std::chrono::duration_cast<Clock::duration>(request_line + LineTime(kShortestAnswer, false));
  line_seconds_ += request_line.count();
  ++requests_;
  auto answer = link_.Receive(sent + std::chrono::duration_cast<Clock::duration>(timeout),
                              Watch{soonest - kWatchBefore, soonest + kWatchAfter});
  last_answer_.reset();
  if (answer) {
    last_answer_ = Clock::now();
    if (expected) late_ = std::max(late_ * kLateFade, Seconds(*last_answer_ - sent) - *expected);
    if (trace_) trace_(link_, "<-", *answer);
    line_seconds_ += link_.LineSeconds(*answer, false);
  } else if (trace_) {
    trace_(link_, "--", {});
  }
  return answer;
}

bool Master::Resynch() {
  const auto synch = xcp::Synch();
  const Seconds expected = LineTime(synch, true) + LineTime(std::vector<std::uint8_t>(2), false);
  for (int attempt = 0; attempt < kSynchTries; ++attempt) {
    std::this_thread::sleep_for(kFrameDropTime);
    const auto answer = Exchange(synch, expected + Margin(), expected);
    if (answer && xcp::IsSynchAnswer(*answer)) return true;
  }
  return false;
}

std::vector<std::uint8_t> Master::Request(const xcp::Packet& packet, std::chrono::duration<double> work, Retry retry) {
  const Seconds expected = LineTime(packet, true) + LineTime(std::vector<std::uint8_t>(kAnswerBytes), false) + work;
  for (int attempt = 0;; ++attempt) {
    const Seconds timeout = expected + Margin();
    if (auto answer = Exchange(packet, timeout, expected)) return *answer;
    if (retry == Retry::kNever || attempt == kRetries || !Resynch())
      throw NoAnswer(fmt::format("{}: no answer to {} within {:.0f} ms", link_.Name(), xcp::CommandName(packet[0]),
                                 std::chrono::duration<double, std::milli>(timeout).count()));
    ++retries_;
  }
}

std::optional<xcp::ConnectInfo> Master::TryConnect(std::chrono::milliseconds wait) {
  const auto answer = Exchange(xcp::Connect(), wait, std::nullopt);
  if (!answer) return std::nullopt;
  try {
    return xcp::ParseConnect(*answer);
  } catch (const xcp::ProtocolError&) {
    return std::nullopt;  // an application's output, or the tail of an old answer
  } catch (const xcp::Refused&) {
    return std::nullopt;
  }
}

std::optional<std::vector<std::uint8_t>> Master::SendAndListen(const xcp::Packet& packet,
                                                               std::chrono::duration<double> wait) {
  // A board that has answered late may answer this late too.
  return Exchange(packet, LineTime(packet, true) + wait + LateAllowance(), std::nullopt);
}

}  // namespace kavrion
