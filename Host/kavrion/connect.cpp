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

namespace kavrion {

namespace {

using namespace std::chrono_literals;
using Seconds = std::chrono::duration<double>;

// Without --wait: long enough for a resident bootloader to answer and for a board just reset to
// open its 500 ms window, short enough that a silent link is reported quickly.
constexpr Seconds kTryFor = 1.5s;
// Each CONNECT waits this long for its answer: well inside the window, so it is tried many times.
constexpr auto kShortWait = 40ms;
// After the first second, a slow host or adapter gets more time per attempt.
constexpr auto kLongWait = 150ms;

// A reset command running beside the attempts to connect.
class ResetCommand {
 public:
  explicit ResetCommand(const std::string& command) : command_(command) {
    pid_ = ::fork();
    if (pid_ < 0) throw LinkError(fmt::format("cannot run the reset command: {}", std::strerror(errno)));
    if (pid_ == 0) {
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
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  ResetCommand(const ResetCommand&) = delete;
  ResetCommand& operator=(const ResetCommand&) = delete;

  // True once it has ended; throws LinkError when it failed.
  bool Finished() {
    if (!Exited()) return false;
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
  pid_t pid_ = -1;
  bool finished_ = false;
  int status_ = 0;
};

}  // namespace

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

xcp::ConnectInfo ConnectBoard(Master& master, const ConnectOptions& options,
                              const std::function<void(const std::string&)>& notice) {
  std::optional<ResetCommand> reset;
  std::string how;
  if (!options.vboard_socket.empty()) {
    ResetVirtualBoard(options.vboard_socket);
    how = fmt::format(" after resetting the virtual board through {}", options.vboard_socket);
  } else if (!options.reset_command.empty()) {
    reset.emplace(options.reset_command);
    how = fmt::format(" after running '{}'", options.reset_command);
  }
  const Seconds try_for = std::max<Seconds>(kTryFor, Seconds(options.wait_seconds));
  if (options.wait_seconds > 0 && notice)
    notice(fmt::format("{}: waiting up to {:.0f} s for the bootloader: reset the board now", master.link().Name(),
                       options.wait_seconds));
  const auto begin = Clock::now();
  auto start = begin;
  unsigned attempts = 0;
  for (;;) {
    const auto waited = Clock::now() - start;
    if (auto info = master.TryConnect(waited < 1s ? kShortWait : kLongWait)) return *info;
    ++attempts;
    // The window opens when the reset command has done its work: count from its end.
    if (reset && !reset->Finished()) start = Clock::now();
    if (Clock::now() - start >= try_for) break;
  }
  throw NoAnswer(fmt::format(
      "no answer to CONNECT on {}{}: {} attempts over {:.1f} s. Check that the board runs the Kavrion bootloader "
      "and that the link is the right one (port, baud or bit rate, CAN identifiers); a running application does "
      "not answer: reset the board into the bootloader's 500 ms entry window (--reset-cmd CMD, --reset "
      "vboard:SOCKET), or use --wait SECONDS and press reset",
      master.link().Name(), how, attempts, Seconds(Clock::now() - begin).count()));
}

}  // namespace kavrion
