// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
#include "Host/vboard/signals.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <initializer_list>

namespace vboard {

namespace {

volatile std::sig_atomic_t g_stop_signal = 0;
bool g_output_given_up = false;

// After a stop signal, every second: a write that waits on the reader returns (EINTR).
void OnAlarm(int /*sig*/) { ::alarm(1); }

void OnSignal(int sig) {
  if (g_stop_signal == 0) ::alarm(1);
  g_stop_signal = sig;
}

void Catch(int sig, void (*handler)(int)) {
  struct sigaction sa {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: a wait for host input or for the reader ends at once
  ::sigaction(sig, &sa, nullptr);
}

}  // namespace

void CatchStopSignals() {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) Catch(sig, OnSignal);
  Catch(SIGALRM, OnAlarm);
}

int StopSignal() { return g_stop_signal; }

void WriteOutput(std::string_view text) {
  while (!text.empty() && !g_output_given_up) {
    const ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
    if (n >= 0) {
      text.remove_prefix(static_cast<std::size_t>(n));
    } else if (errno == EAGAIN) {  // a non-blocking descriptor from whoever started the board
      pollfd out{STDOUT_FILENO, POLLOUT, 0};
      if (::poll(&out, 1, -1) < 0 && StopSignal() != 0) g_output_given_up = true;
    } else if (errno != EINTR || StopSignal() != 0) {
      g_output_given_up = true;
    }
  }
}

}  // namespace vboard
