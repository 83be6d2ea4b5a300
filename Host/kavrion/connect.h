// Reaching a board: CONNECT repeated at a short interval, so that the bootloader's entry window
// after a reset is caught, optionally after resetting the board.
#pragma once

#include <functional>
#include <string>

#include "Host/kavrion/master.h"
#include "Host/kavrion/xcp.h"

namespace kavrion {

struct ConnectOptions {
  double wait_seconds = 0;    // keep trying this long, asking the user to reset the board
  std::string reset_command;  // run through the shell to reset the board
  std::string vboard_socket;  // a virtual board's control socket: reset it there
};

// Throws NoAnswer with what was tried, on which link, for how long and what to check; LinkError
// when the reset itself fails.
xcp::ConnectInfo ConnectBoard(Master& master, const ConnectOptions& options,
                              const std::function<void(const std::string&)>& notice);

// Sends "reset" to a virtual board's control socket and waits for its "ok". Throws LinkError.
void ResetVirtualBoard(const std::string& socket_path);

}  // namespace kavrion
