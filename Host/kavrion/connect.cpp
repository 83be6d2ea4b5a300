// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
#include "Host/kavrion/connect.h"

#include <fmt/core.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>

#include "Host/kavrion/errors.h"
#include "Host/kavrion/fd_io.h"
#include "Host/kavrion/flash_map.h"

namespace kavrion {

namespace {

using namespace std::chrono_literals;
using Seconds = std::chrono::duration<double>;

// After a reset, without --wait: long enough for a board just reset to open its 500 ms window,
// short enough that a silent link is reported quickly.
constexpr Seconds kTryFor = 1.5s;
// CONNECT is sent this often, well inside the window, whatever comes back: an answer that cannot
// be used does not make it faster.
constexpr auto kInterval = 40ms;
// After a lost answer in a session the board is known to be there: CONNECT goes at this pace plus
// the round trip.
constexpr auto kReconnectInterval = 100ms;
// The slowest round trip waited for: more than a second each way, as over Bluetooth serial or a
// socketcand server far away.
constexpr Seconds kLongestRoundTrip = 3s;
// A board that erases the whole application area at the data sheet's slowest page erase (and the
// margin the erase's own time-out has) answers nothing until it is done; after an update
// interrupted in its erase, the next run meets such a board.
constexpr Seconds kBusyErasing{flash::kPageEraseSeconds * (flash::kUserEnd - flash::kUserStart) / flash::kPageSize *
                               1.5};
// An application that is busy (its update listener answers ERR_CMD_BUSY) is asked again at this
// interval, for this long or as long as CONNECT is sent when that is longer.
constexpr auto kBusyInterval = 200ms;
constexpr Seconds kBusyFor = 10s;
// A bootloader that answers within this time of the first CONNECT was running already; later, it
// was reset in between (by hand, a power-up), or finished an erase.
constexpr Seconds kPromptly = 0.5s;
// A board that gives the same unusable CONNECT answer this many times means it: a stale answer or
// noise that looks like one comes once.
constexpr unsigned kSameUnusable = 3;
// A reset command resets the board and ends; one still running after this long never will.
constexpr Seconds kResetCommandFor = 60s;

// A reset command running beside the attempts to connect.
class ResetCommand {
 public:
  explicit ResetCommand(const std::string& command) : command_(command) {
    pid_ = ::fork();
    if (pid_ < 0) throw LinkError(fmt::format("cannot run the reset command: {}", std::strerror(errno)));
    if (pid_ > 0) ::setpgid(pid_, pid_);  // as the child does, whichever of the two comes first
    if (pid_ == 0) {
      // A group of its own, so that stopping it stops whatever it started too.
      ::setpgid(0, 0);
      ::dup2(STDERR_FILENO, STDOUT_FILENO);  // keep standard output for the tool's own results
      ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~ResetCommand() {
    if (pid_ <= 0 || finished_) return;
    // Give it a moment to end on its own before it is stopped. How it ends no longer matters here:
    // the attempts to connect are over, and a destructor must not throw.
    for (int i = 0; i < 50 && !Exited(); ++i) std::this_thread::sleep_for(100ms);
    if (!finished_) {
      ::kill(-pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  ResetCommand(const ResetCommand&) = delete;
  ResetCommand& operator=(const ResetCommand&) = delete;

  // True once it has ended; throws LinkError when it failed or runs on past kResetCommandFor.
  bool Finished() {
    if (!Exited()) {
      if (Clock::now() - started_ < kResetCommandFor) return false;
      throw LinkError(
          fmt::format("the reset command '{}' has not ended after {:.0f} s: it should reset the board "
                      "and return",
                      command_, kResetCommandFor.count()));
    }
    if (!WIFEXITED(status_) || WEXITSTATUS(status_) != 0)
      throw LinkError(fmt::format("the reset command '{}' failed ({})", command_,
                                  WIFEXITED(status_) ? fmt::format("exit status {}", WEXITSTATUS(status_))
                                                     : fmt::format("signal {}", WTERMSIG(status_))));
    return true;
  }

 private:
  // True once it has ended, its status kept; never throws.
  bool Exited() {
    if (finished_) return true;
    if (::waitpid(pid_, &status_, WNOHANG) != pid_) return false;
    finished_ = true;
    return true;
  }

  std::string command_;
  Clock::time_point started_ = Clock::now();
  pid_t pid_ = -1;
  bool finished_ = false;
  int status_ = 0;
};

// CONNECT at a steady pace, listening all the while: any CONNECT answer counts, also one to an
// earlier CONNECT.
class Attempts {
 public:
  Attempts(Master& master, Seconds interval) : master_(master), interval_(interval) {}

  // Sends when its time has come (while `send`), listens until the next one or `until`. The
  // board's usable answer, with the line settled. Throws Unsupported.
  std::optional<xcp::ConnectInfo> Step(bool send, Clock::time_point until) {
    auto now = Clock::now();
    std::optional<xcp::ConnectInfo> info;
    if (send && now >= next_) {
      if (!first_) first_ = now;
      next_ = now + std::chrono::duration_cast<Clock::duration>(interval_);
      ++sent_;
      info = master_.TryConnect(std::chrono::ceil<std::chrono::milliseconds>(std::min(next_, until) - now));
    } else {
      info = master_.ListenForConnect(send ? std::min(next_, until) : until);
    }
    if (!info) return std::nullopt;
    const std::string problem = xcp::ConnectProblem(*info, master_.link().MaxPacket());
    if (problem.empty()) {
      answered_ = Clock::now();
      master_.Settle(std::min<Seconds>(*answered_ - *first_, kLongestRoundTrip));
      return info;
    }
    same_ = problem == problem_ ? same_ + 1 : 1;
    problem_ = problem;
    if (same_ >= kSameUnusable) throw Unsupported(fmt::format("{}: {}", master_.link().Name(), problem));
    return std::nullopt;
  }
  unsigned sent() const { return sent_; }
  // When the usable answer came, before the line was settled.
  Clock::time_point answered() const { return answered_.value_or(Clock::now()); }
  // The last unusable answer's fault, or empty.
  const std::string& problem() const { return problem_; }

 private:
  Master& master_;
  Seconds interval_;
  Clock::time_point next_{};
  std::optional<Clock::time_point> first_, answered_;
  unsigned sent_ = 0, same_ = 0;
  std::string problem_;
};

}  // namespace

Seconds ConnectFor(const ConnectOptions& options) {
  if (options.probe_seconds > 0) return Seconds(options.probe_seconds);
  const bool reset = !options.vboard_socket.empty() || !options.reset_command.empty();
  return std::max<Seconds>(reset ? kTryFor : kBusyErasing, Seconds(options.wait_seconds));
}

xcp::ConnectInfo Reconnect(Master& master) {
  master.link().Flush();
  Attempts attempts(master, kReconnectInterval + master.latency());
  const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(kBusyErasing + 2 * master.latency());
  while (Clock::now() < end)
    if (auto info = attempts.Step(true, end)) return *info;
  throw NoAnswer(fmt::format("{}: the board stopped answering and did not answer CONNECT again within {:.1f} s{}",
                             master.link().Name(), Seconds(kBusyErasing + 2 * master.latency()).count(),
                             attempts.problem().empty() ? "" : fmt::format(" ({})", attempts.problem())));
}

void ResetVirtualBoard(const std::string& socket_path) {
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (socket_path.size() >= sizeof addr.sun_path)
    throw BadInput(fmt::format("vboard: socket path too long: {}", socket_path));
  std::memcpy(addr.sun_path, socket_path.c_str(), socket_path.size() + 1);  // the length is checked above
  if (fd.get() < 0 || ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    throw LinkError(fmt::format("vboard: cannot reach the control socket {}: {}", socket_path, std::strerror(errno)));
  WriteAll(fd.get(), std::string("reset\n"), "vboard control");
  std::string reply;
  const auto deadline = Clock::now() + 3s;
  while (reply.find('\n') == std::string::npos) {
    if (!WaitReadable(fd.get(), deadline)) throw LinkError(fmt::format("vboard: no reply to reset on {}", socket_path));
    if (!ReadAvailable(fd.get(), reply) && reply.find('\n') == std::string::npos)
      throw LinkError(fmt::format("vboard: {} closed the connection", socket_path));
  }
  reply.erase(reply.find('\n'));
  if (reply != "ok") throw LinkError(fmt::format("vboard: reset refused on {}: {}", socket_path, reply));
}

const char* ReachedName(Reached reached) {
  switch (reached) {
    case Reached::kHandedOver: return "handed over";
    case Reached::kAfterReset: return "after reset";
    case Reached::kResident: break;
  }
  return "resident";
}

std::string ReachedText(const Connection& c) {
  switch (c.reached) {
    case Reached::kHandedOver:
      return fmt::format("the application handed over; the bootloader answered {:.0f} ms later", c.seconds * 1e3);
    case Reached::kAfterReset: return "the bootloader's entry window was caught after a reset";
    case Reached::kResident: break;
  }
  return "the bootloader was running already";
}

Connection ConnectBoard(Master& master, const ConnectOptions& options,
                        const std::function<void(const std::string&)>& notice) {
  std::optional<ResetCommand> reset;
  std::string how;
  const auto do_reset = [&] {
    if (!options.vboard_socket.empty()) ResetVirtualBoard(options.vboard_socket);
    else reset.emplace(options.reset_command);
  };
  const bool resets = !options.vboard_socket.empty() || !options.reset_command.empty();
  if (!options.vboard_socket.empty())
    how = fmt::format(" after resetting the virtual board through {}", options.vboard_socket);
  else if (!options.reset_command.empty()) how = fmt::format(" after running '{}'", options.reset_command);
  const Seconds send_for = ConnectFor(options);
  if (options.wait_seconds > 0 && notice)
    notice(fmt::format("waiting up to {:.0f} s for the bootloader: reset the board now", options.wait_seconds));
  master.link().Flush();  // an application's output, answers to a tool before
  Attempts attempts(master, kInterval);
  // Behind a link slower than the entry window, the CONNECTs sent after a reset reach the board
  // once its window has closed: it is reset once more, with those CONNECTs on their way to the
  // new window. Without a reset, the attempts last long enough for any round trip.
  bool reset_again = resets;
  const bool probing = options.probe_seconds > 0;
  bool told_busy = resets || options.wait_seconds > 0 || probing;
  if (resets) do_reset();
  const auto begin = Clock::now();
  auto start = begin;
  std::optional<Clock::time_point> handed_over, busy_since;
  for (;;) {
    const auto now = Clock::now();
    const auto send_end = start + std::chrono::duration_cast<Clock::duration>(send_for);
    // A probe asks whether anything is there at all: no slow link is waited for.
    const auto listen_end =
        send_end + std::chrono::duration_cast<Clock::duration>(
                       probing ? Seconds(0) : std::max<Seconds>(Seconds(0), kLongestRoundTrip - send_for));
    const bool sending = now < send_end;
    if (auto info = attempts.Step(sending, sending ? send_end : listen_end)) {
      const Reached reached = handed_over ? Reached::kHandedOver
                              : resets || attempts.answered() - begin > kPromptly + master.latency()
                                  ? Reached::kAfterReset
                                  : Reached::kResident;
      return {*info, reached, Seconds(attempts.answered() - handed_over.value_or(begin)).count()};
    }
    // A running application's update listener answers in the bootloader's place.
    if (const auto reply = master.TakeApplicationReply()) {
      using Kind = xcp::ConnectReply::Kind;
      if (reply->kind == Kind::kRefused) throw xcp::Refused(xcp::kConnect, reply->code);
      if (reply->kind == Kind::kHandingOver && !handed_over) {
        // The bootloader starts some milliseconds after the reset; the attempts go on from here.
        handed_over = Clock::now();
        start = *handed_over;
        reset_again = false;
        told_busy = true;
        if (notice) notice("the application is handing over to the bootloader");
      }
      if (reply->kind == Kind::kBusy) {
        const Seconds busy_for = std::max(kBusyFor, send_for);
        if (!busy_since) {
          busy_since = Clock::now();
          told_busy = true;
          if (notice)
            notice(fmt::format("the application is busy and asks to wait; asking again for up to {:.0f} s",
                               busy_for.count()));
        } else if (Clock::now() - *busy_since >= busy_for) {
          throw xcp::Refused(xcp::kConnect, reply->code);
        }
        std::this_thread::sleep_for(kBusyInterval);
        start = Clock::now();
      }
      continue;
    }
    // The window opens when the reset command has done its work: count from its end.
    if (reset && !reset->Finished()) start = Clock::now();
    if (!told_busy && Clock::now() - begin >= kTryFor) {
      told_busy = true;
      if (notice)
        notice(
            fmt::format("no answer yet; a board still erasing after an interrupted update answers when it is "
                        "done: waiting up to {:.0f} s",
                        send_for.count()));
    }
    if (Clock::now() < send_end) continue;
    if (reset_again) {
      reset_again = false;
      if (notice) notice("no answer after the reset; resetting once more, for a link slower than the entry window");
      do_reset();
      start = Clock::now();
      continue;
    }
    if (Clock::now() >= listen_end) break;
  }
  if (!attempts.problem().empty()) throw Unsupported(fmt::format("{}: {}", master.link().Name(), attempts.problem()));
  if (handed_over)
    throw NoAnswer(fmt::format(
        "{}: the application handed over (it answered CONNECT with EV_CMD_PENDING and reset the board), but the "
        "bootloader did not answer in {:.1f} s after it. Check that the board's bootloader listens on this link at "
        "this rate (port, baud or bit rate, CAN identifiers)",
        master.link().Name(), Seconds(Clock::now() - *handed_over).count()));
  throw NoAnswer(fmt::format(
      "no answer to CONNECT on {}{}: {} attempts over {:.1f} s. Check that the board runs the Kavrion bootloader "
      "and that the link is the right one (port, baud or bit rate, CAN identifiers); a running application "
      "answers only when it has the kit's update listener: without it, reset the board into the bootloader's "
      "500 ms entry window (--reset-cmd CMD, --reset vboard:SOCKET), or use --wait SECONDS and press reset{}",
      master.link().Name(), how, attempts.sent(), Seconds(Clock::now() - begin).count(),
      resets ? "" : "; a board busy erasing would have answered by now"));
}

}  // namespace kavrion
