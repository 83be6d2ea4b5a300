// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// USART2's line to the host: a pseudo-terminal. The host's end runs at the baud rate the client set
// on the terminal, the firmware's at the rate it programmed; the bridge takes no more from the
// terminal than the line can carry, so a faster host only fills the terminal's buffer. A latency
// delays every byte either way between the terminal and the line.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "Chip/usart.h"
#include "Host/vboard/host_wait.h"
#include "Host/vboard/latency.h"
#include "Host/vboard/pty.h"

namespace vboard {

class SerialBridge {
 public:
  SerialBridge(chip::Usart& usart, const std::string& link, Latency latency = {});
  ~SerialBridge();

  const Pty& pty() const { return pty_; }
  HostWait& host_wait() { return host_wait_; }
  // Every character on the line, with the time its start bit begins and a bit's time: from the
  // firmware (tx) and from the host (rx).
  std::function<void(bool tx, std::uint8_t value, std::uint64_t start_ps, std::uint64_t bit_ps)> on_character;
  // True while the line can take more by horizon_ps from now.
  bool WantsInput(std::uint64_t now_ps, std::uint64_t horizon_ps) const;
  // Moves what the line can carry until now_ps + horizon_ps from the terminal onto the line, and
  // what the firmware sent to the terminal once its latency has passed.
  void Feed(std::uint64_t now_ps, std::uint64_t horizon_ps);
  // A line naming the errors on the line so far when there are new ones, at most one every 100 ms
  // of virtual time, so that a client at the wrong settings is told but does not flood the log.
  std::optional<std::string> ErrorReport(std::uint64_t now_ps);
  // Bytes still on their way to the USART or waiting in its receive register.
  bool Receiving(std::uint64_t now_ps);

 private:
  chip::Usart& usart_;
  Pty pty_;
  HostWait host_wait_;
  // Behind a latency: takes what the host wrote as it comes, each byte stamped with its time.
  void HoldFromHost();
  // Takes what the host wrote, once it has come through the latency, as far as the line has room.
  std::size_t TakeFromHost(std::uint8_t* buf, std::size_t room);
  void ToHost(const chip::Usart::LineByte& byte);

  chip::Usart::LineErrors host_errors_;  // what the client's end took with errors
  std::uint64_t reported_ = 0, last_report_ps_ = 0;
  bool delayed_;
  DelayLine<chip::Usart::LineByte> to_host_;
  DelayLine<std::uint8_t> from_host_;
};

}  // namespace vboard
