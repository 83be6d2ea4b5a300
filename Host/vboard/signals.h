// Ctrl-C and kill end a run as quit does: the board saves its flash, prints its figures and
// removes what it made in the file system before the process ends.
#pragma once

namespace vboard {

// Catches SIGINT, SIGTERM and SIGHUP from now on.
void CatchStopSignals();
// The signal that asked the run to end, or 0.
int StopSignal();

}  // namespace vboard
