// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// The host side of the CAN bus: the one node outside the chip, reached by host tools over slcan
// (a pseudo-terminal) and, when asked for, socketcand (TCP on 127.0.0.1). The node runs at the bit
// rate its client opened with and acknowledges only while a client is attached; at another rate
// than the firmware's, neither side sees the other's frames. A latency delays every frame either way
// between the bus and the clients (the node still acknowledges at once, as an adapter's controller
// does).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Chip/can.h"
#include "Host/vboard/host_wait.h"
#include "Host/vboard/latency.h"
#include "Host/vboard/pty.h"
#include "Host/vboard/slcan.h"
#include "Host/vboard/socketcand.h"

namespace vboard {

class CanBridge {
 public:
  // trace, when set, receives one line per frame.
  CanBridge(chip::BxCan& can, const std::string& slcan_link, std::optional<unsigned> socketcand_port,
            std::uint32_t socketcand_bitrate, std::function<void(const std::string&)> trace, Latency latency = {});
  ~CanBridge();

  std::vector<std::string> Endpoints() const;
  HostWait& host_wait() { return host_wait_; }
  // The next n frames, either way, are lost between the bus and the host (a disturbed adapter): the
  // sender saw them acknowledged, the other end never gets them.
  void DropFrames(unsigned n) { drop_ += n; }
  // Every frame on the bus: the firmware's own (sent by the controller) and the host's, from the
  // start of its SOF, with a bit's time.
  std::function<void(const chip::CanFrame&, bool own, bool acked, std::uint64_t start_ps, std::uint64_t bit_ps)>
      on_bus_frame;
  std::vector<int> fds() const;
  // Serves the clients: commands, frames they put on the bus, and the bus's frames whose latency
  // has passed.
  void Poll(std::uint64_t now_ps);
  // A frame from the firmware waits in a receive FIFO.
  bool Receiving();

 private:
  void Attach();
  void Deliver(const chip::TimedCanFrame& sent);
  void FromHost(const chip::CanFrame& frame, const char* via, std::uint64_t now_ps);
  void ToBus(const chip::CanFrame& frame, const char* via, std::uint64_t now_ps);
  void ToHost(const chip::TimedCanFrame& sent);

  chip::BxCan& can_;
  Pty slcan_pty_;
  Slcan slcan_;
  std::string slcan_pending_;
  std::unique_ptr<SocketcandServer> socketcand_;
  std::uint32_t socketcand_bitrate_;
  std::function<void(const std::string&)> trace_;
  HostWait host_wait_;
  unsigned drop_ = 0;
  std::uint64_t bus_free_ps_ = 0;  // when the last frame seen on the bus ended
  struct HostFrame {
    chip::CanFrame frame;
    const char* via;
  };
  bool delayed_;
  DelayLine<HostFrame> from_host_;
  DelayLine<chip::TimedCanFrame> to_host_;
};

}  // namespace vboard
