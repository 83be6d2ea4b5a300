// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// A socketcand server on 127.0.0.1 in raw mode, as python-can's 'socketcand' interface and other
// socketcand clients expect: "< hi >", "< open CHANNEL >", "< rawmode >", then "< send ... >" from
// the client and "< frame ... >" from the bus.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Chip/can_frame.h"

namespace vboard {

class SocketcandServer {
 public:
  // port 0 picks a free one. Throws std::runtime_error.
  explicit SocketcandServer(unsigned port);
  ~SocketcandServer();
  SocketcandServer(const SocketcandServer&) = delete;
  SocketcandServer& operator=(const SocketcandServer&) = delete;

  unsigned port() const { return port_; }
  std::vector<int> fds() const;
  // Accepts clients and reads what they sent; returns the frames they put on the bus.
  std::vector<chip::CanFrame> Poll();
  // A client is in raw mode: it listens to the bus and acknowledges.
  bool Attached() const;
  void Send(const chip::CanFrame& frame, double time_s);

 private:
  struct Client {
    int fd;
    std::string pending;
    enum class State { kNoBus, kBroadcast, kRaw } state = State::kNoBus;
  };
  // Handles one "< ... >" element; false ends the connection.
  bool Element(Client& client, const std::string& element, std::vector<chip::CanFrame>& frames);

  int listen_fd_ = -1;
  unsigned port_ = 0;
  std::vector<Client> clients_;
};

// "< send 667 2 ff 0 >" → the frame; nullopt for anything malformed.
std::optional<chip::CanFrame> ParseSend(const std::string& element);

}  // namespace vboard
