// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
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
  double probe_seconds = 0;   // > 0: CONNECT only this long, no reset, no wait (is anything there?)
};

// How long CONNECT is repeated before the board counts as not answering (with a reset, from its
// end): the one setting of the attempts.
std::chrono::duration<double> ConnectFor(const ConnectOptions& options);

// How the bootloader was reached.
enum class Reached {
  kResident,    // it answered at once: it was running already
  kHandedOver,  // the running application's update listener reset the board into it
  kAfterReset,  // its entry window was caught after a reset (the tool's, the user's, a power-up)
};

struct Connection {
  xcp::ConnectInfo info;
  Reached reached = Reached::kResident;
  double seconds = 0;  // from the hand-over (or the first CONNECT) to the bootloader's answer
};

// What a connection's line says about how it came about, e.g. "the application handed over".
std::string ReachedText(const Connection& connection);
// Its name in the JSON: "resident", "handed over", "after reset".
const char* ReachedName(Reached reached);

// Throws NoAnswer with what was tried, on which link, for how long and what to check; LinkError
// when the reset itself fails; Unsupported when the board declares what cannot work, naming it;
// xcp::Refused when the running application refuses the update, or stays busy for longer than the
// tool waits.
Connection ConnectBoard(Master& master, const ConnectOptions& options,
                        const std::function<void(const std::string&)>& notice);

// After a board stopped answering in the middle of a session: CONNECT again, at the pace of the
// measured round trip, as long as the board may be busy erasing. Throws NoAnswer, Unsupported.
xcp::ConnectInfo Reconnect(Master& master);

// Sends "reset" to a virtual board's control socket and waits for its "ok". Throws LinkError.
void ResetVirtualBoard(const std::string& socket_path);

}  // namespace kavrion
