// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// XCP over a serial line: each packet is one length byte (1 to 64) and the packet's bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Host/kavrion/fd_io.h"
#include "Host/kavrion/link.h"

namespace kavrion {

constexpr std::size_t kSerialMaxPacket = 64;
constexpr unsigned kSerialDefaultBaud = 57600;

std::vector<std::uint8_t> SerialFrame(std::span<const std::uint8_t> packet);

// Cuts the byte stream into packets. A length byte that no frame can have (0, above 64) is noise and
// skipped, so a stream that starts mid-frame or carries an application's text falls back into step.
class SerialDeframer {
 public:
  void Feed(std::span<const std::uint8_t> bytes);
  std::optional<std::vector<std::uint8_t>> Next();
  void Clear() { pending_.clear(); }

 private:
  std::vector<std::uint8_t> pending_;
};

class SerialLink : public Link {
 public:
  // Opens the port exclusively, raw 8N1 at the baud rate, asking for low latency where the driver
  // offers it. Throws LinkError.
  SerialLink(const std::string& path, unsigned baud);

  void Send(std::span<const std::uint8_t> packet) override;
  std::optional<std::vector<std::uint8_t>> Receive(Clock::time_point deadline, Watch watch) override;
  void Flush() override;
  std::size_t MaxPacket() const override { return kSerialMaxPacket; }
  double LineSeconds(std::span<const std::uint8_t> packet, bool to_board) const override;
  std::string Name() const override;
  bool CarriesText() const override { return true; }
  std::chrono::milliseconds AnswerMargin() const override { return program_ ? kProgramMargin : kDeviceMargin; }
  std::optional<std::string> ReadText(Clock::time_point deadline) override;

  // Set when the adapter keeps a latency that costs throughput and it could not be lowered.
  std::string Warning() const override { return warning_; }

 private:
  void ReadMore();

  std::string path_;
  unsigned baud_;
  Fd fd_;
  SerialDeframer deframer_;
  std::string warning_;
  bool program_ = false;  // a pseudo-terminal: a program answers
};

}  // namespace kavrion
