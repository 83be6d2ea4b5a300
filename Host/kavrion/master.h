// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// The XCP master: one request, one answer, with a time-out per command, stale input dropped first,
// and SYNCH plus a bounded retry for the commands that can safely be sent twice. The board answers
// in order, so after a SYNCH has been answered nothing older can come; every time-out allows for
// the round trip measured that way when connecting.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "Host/kavrion/link.h"
#include "Host/kavrion/xcp.h"

namespace kavrion {

// Whether a command may be sent again when its answer did not come: only where a second execution
// leaves the board as the first would have.
enum class Retry { kNever, kAfterSynch };

class Master {
 public:
  // One line per frame, for --trace: the direction ("->" to the board, "<-" from it, "app" for the
  // text a started application sends) and the bytes.
  using Trace = std::function<void(const Link&, const char* direction, std::span<const std::uint8_t>)>;

  explicit Master(Link& link, Trace trace = {});
  // For what goes over the link past Request: the trace sees it too.
  void Traced(const char* direction, std::span<const std::uint8_t> bytes) const;

  // Sends the packet and returns the answer. `work` is what the board needs to carry the command
  // out, beyond the line time of the frames. Throws NoAnswer, LinkError, Interrupted.
  std::vector<std::uint8_t> Request(const xcp::Packet& packet, std::chrono::duration<double> work, Retry retry);
  // One CONNECT, then listens for `wait`: an answer to it or to an earlier CONNECT counts, noise is
  // passed over. nullopt when no answer came in that time. What the answer declares is not judged
  // here (xcp::ConnectProblem).
  std::optional<xcp::ConnectInfo> TryConnect(std::chrono::milliseconds wait);
  // Listens until `until` for an answer to a CONNECT sent before, without sending another.
  std::optional<xcp::ConnectInfo> ListenForConnect(Clock::time_point until);
  // What a running application answered to a CONNECT in the bootloader's place, since the last
  // call (TryConnect and ListenForConnect return at once with nullopt when it comes).
  std::optional<xcp::ConnectReply> TakeApplicationReply() { return std::exchange(application_reply_, std::nullopt); }
  // Once a CONNECT is answered: more CONNECTs may still be under way on a slow link, with their
  // answers. SYNCH until it is answered (its answer, FE 00, is the only one of its kind, and
  // everything older comes before it), then once more to measure the round trip, which every
  // time-out allows for from then on. `longest`: how long the first answer may take, at most.
  // Throws NoAnswer.
  void Settle(std::chrono::duration<double> longest);
  // After an answer did not come: lets the board drop a half-received frame, then SYNCH, again when
  // that answer is lost or garbled too. True when the board is in step again.
  bool Resynch();
  // Sends without waiting for an answer (PROGRAM_RESET, which the started application never
  // answers), then returns what came back within `wait`, if anything.
  std::optional<std::vector<std::uint8_t>> SendAndListen(const xcp::Packet& packet, std::chrono::duration<double> wait);

  Link& link() { return link_; }
  // The line time of every frame sent and received so far.
  double line_seconds() const { return line_seconds_; }
  std::uint64_t requests() const { return requests_; }
  // Time the host itself took between an answer and the next request.
  double host_seconds() const { return host_seconds_; }
  std::uint64_t retries() const { return retries_; }
  // The measured round trip beyond the line time of its frames: adapters, remote servers, radio.
  std::chrono::duration<double> latency() const { return latency_; }

  // Added to every answer's time-out: the link's margin (a device's or a program's), and four
  // times the largest lateness of the recent answers, so that a board that has answered late (a
  // virtual board on a loaded machine) gets more time while one that does not answer at all is
  // still given up on within a bounded time.
  std::chrono::duration<double> Margin() const;

 private:
  using Seconds = std::chrono::duration<double>;
  // expected: what the line and the board's work explain, without margin; the answer's lateness
  // beyond it is learnt.
  std::optional<std::vector<std::uint8_t>> Exchange(const xcp::Packet& packet, Seconds timeout,
                                                    std::optional<Seconds> expected);
  Seconds LateAllowance() const;
  Seconds LineTime(std::span<const std::uint8_t> packet, bool to_board) const;
  void Sent(std::span<const std::uint8_t> packet);
  std::optional<std::vector<std::uint8_t>> Received(Clock::time_point deadline, Watch watch);
  // SYNCH, answers other than its own passed over; the time its answer took, or nullopt.
  std::optional<Seconds> Synch(Seconds timeout);
  std::optional<xcp::ConnectInfo> ConnectAnswer(Clock::time_point until);
  std::optional<xcp::ConnectReply> application_reply_;

  Link& link_;
  Trace trace_;
  double line_seconds_ = 0;
  double host_seconds_ = 0;
  std::optional<Clock::time_point> last_answer_;
  Seconds late_{0};  // the largest recent lateness, fading with every answer
  Seconds latency_{0};
  std::uint64_t requests_ = 0, retries_ = 0;
};

}  // namespace kavrion
