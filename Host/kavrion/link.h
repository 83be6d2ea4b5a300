// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// A link to one board: carries whole XCP packets, knows its limits and how long a packet takes on
// the wire.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kavrion {

using Clock = std::chrono::steady_clock;

// Time an answer may come later than the line and the board's own work explain. A board behind a
// device answers within milliseconds; a program at the far end (a virtual board on a pseudo-terminal,
// a socketcand server) answers when its computer's scheduler lets it, on a loaded machine a good
// part of a second later.
constexpr std::chrono::milliseconds kDeviceMargin{250};
constexpr std::chrono::milliseconds kProgramMargin{1000};

// The stretch of a wait in which an answer is about to come. There the wait looks at the input
// without sleeping: a process that sleeps wakes some tens of microseconds after its input came (more
// on a virtual machine whose idle CPUs halt), as long as all the rest of a round trip to a virtual
// board or a socketcand server. Before and after it the wait sleeps; an empty one sleeps throughout.
struct Watch {
  Clock::time_point from, until;
};

class Link {
 public:
  virtual ~Link() = default;

  // Throws LinkError.
  virtual void Send(std::span<const std::uint8_t> packet) = 0;
  // The next packet from the board; nullopt when the deadline passes first. Throws LinkError and,
  // when a stop is requested, Interrupted.
  virtual std::optional<std::vector<std::uint8_t>> Receive(Clock::time_point deadline, Watch watch) = 0;
  // Drops whatever has arrived and not been read: stale answers, noise, an application's output.
  virtual void Flush() = 0;

  // The largest packet the link carries in either direction.
  virtual std::size_t MaxPacket() const = 0;
  // Seconds the frame carrying this packet occupies the line, gaps between frames included.
  virtual double LineSeconds(std::span<const std::uint8_t> packet, bool to_board) const = 0;
  // How the user named it, e.g. "serial:/dev/ttyACM0@57600".
  virtual std::string Name() const = 0;

  // Added to every answer's time-out (kDeviceMargin or kProgramMargin).
  virtual std::chrono::milliseconds AnswerMargin() const { return kDeviceMargin; }
  // Something about the link the user should know (a latency that costs throughput), or empty.
  virtual std::string Warning() const { return {}; }
  // True when the link can show what an application sends (ReadText).
  virtual bool CarriesText() const { return false; }
  // Raw bytes as they come, for showing what an application prints on a serial link; links that
  // cannot do this return nullopt at once.
  virtual std::optional<std::string> ReadText(Clock::time_point deadline) {
    (void)deadline;
    return std::nullopt;
  }
};

}  // namespace kavrion
