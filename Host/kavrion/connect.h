// Reaching a board: CONNECT repeated at a short interval, so that the bootloader's entry window
// after a reset is caught, optionally after resetting the board; then the line settled by SYNCH
// and its round trip measured, however many CONNECTs a slow link still carried.
#pragma once

#include <chrono>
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

// How long CONNECT is repeated before the board counts as not answering (with a reset, from its
// end): the one setting of the attempts.
std::chrono::duration<double> ConnectFor(const ConnectOptions& options);

// Throws NoAnswer with what was tried, on which link, for how long and what to check; LinkError
// when the reset itself fails; Unsupported when the board declares what cannot work, naming it.
xcp::ConnectInfo ConnectBoard(Master& master, const ConnectOptions& options,
                              const std::function<void(const std::string&)>& notice);

// After a board stopped answering in the middle of a session: CONNECT again, at the pace of the
// measured round trip, as long as the board may be busy erasing. Throws NoAnswer, Unsupported.
xcp::ConnectInfo Reconnect(Master& master);

// Sends "reset" to a virtual board's control socket and waits for its "ok". Throws LinkError.
void ResetVirtualBoard(const std::string& socket_path);

}  // namespace kavrion
