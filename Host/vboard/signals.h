// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// Ctrl-C and kill end a run as quit does: the board saves its flash, prints its figures and
// removes what it made in the file system before the process ends, whatever it was doing.
#pragma once

#include <string_view>

namespace vboard {

// Catches SIGINT, SIGTERM and SIGHUP from now on.
void CatchStopSignals();
// The signal that asked the run to end, or 0.
int StopSignal();

// Writes text to standard output, waiting for a slow reader, but once a stop signal has come, a
// write that waits is given up (within a second) with all output after it: a reader that stopped
// reading cannot hold the end of the run.
void WriteOutput(std::string_view text);

}  // namespace vboard
