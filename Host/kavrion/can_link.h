// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// XCP over CAN: one packet per frame, its DLC the packet's length, on a pair of identifiers. The
// frames travel through a port: SocketCAN, an slcan adapter, or a socketcand server.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Chip/can_frame.h"
#include "Host/kavrion/link.h"
#include "Host/kavrion/link_address.h"

namespace kavrion {

constexpr std::size_t kCanMaxPacket = 8;
constexpr unsigned kCanDefaultBitrate = 500000;

class CanPort {
 public:
  virtual ~CanPort() = default;
  virtual void Send(const chip::CanFrame& frame) = 0;
  // The next frame from the bus, or nullopt at the deadline. Throws LinkError, Interrupted.
  virtual std::optional<chip::CanFrame> Receive(Clock::time_point deadline, Watch watch) = 0;
  virtual void Flush() = 0;
  virtual std::string Name() const = 0;
  virtual unsigned bitrate() const = 0;
  // True when a program, not an adapter or interface, answers at the far end.
  virtual bool program() const = 0;
};

class CanLink : public Link {
 public:
  CanLink(std::unique_ptr<CanPort> port, const CanIds& ids);

  void Send(std::span<const std::uint8_t> packet) override;
  // Frames on other identifiers are other nodes' business and are passed over.
  std::optional<std::vector<std::uint8_t>> Receive(Clock::time_point deadline, Watch watch) override;
  void Flush() override { port_->Flush(); }
  std::size_t MaxPacket() const override { return kCanMaxPacket; }
  double LineSeconds(std::span<const std::uint8_t> packet, bool to_board) const override;
  std::string Name() const override { return port_->Name(); }
  std::chrono::milliseconds AnswerMargin() const override { return port_->program() ? kProgramMargin : kDeviceMargin; }

 private:
  chip::CanFrame Frame(std::span<const std::uint8_t> packet, bool to_board) const;

  std::unique_ptr<CanPort> port_;
  CanIds ids_;
};

// A hex number filling the whole text, as the CAN adapters' text protocols write identifiers and bytes.
std::optional<std::uint32_t> ParseHex(std::string_view text);

// Each throws LinkError when the port cannot be opened and BadInput for a bit rate it cannot take.
std::unique_ptr<CanPort> OpenSocketCan(const std::string& interface, const CanIds& ids);
std::unique_ptr<CanPort> OpenSlcan(const std::string& path, unsigned bitrate);
std::unique_ptr<CanPort> OpenSocketcand(const std::string& host, unsigned port, const std::string& channel);

}  // namespace kavrion
