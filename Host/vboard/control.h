// The board's control channel: command lines from standard input and from clients of a UNIX
// socket. Commands: reset, power-cycle, button press, button release, quit.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace vboard {

enum class Command { kReset, kPowerCycle, kButtonPress, kButtonRelease, kQuit };

std::optional<Command> ParseCommand(const std::string& line);

class Control {
 public:
  // socket_path empty: no socket. Throws std::runtime_error when the socket cannot be made.
  Control(bool use_stdin, const std::string& socket_path);
  ~Control();
  Control(const Control&) = delete;
  Control& operator=(const Control&) = delete;

  // Descriptors to wait on for input.
  std::vector<int> fds() const;
  // Reads what is there (never blocks) and returns the commands in arrival order; unknown lines
  // are answered with an error on the channel they came from.
  std::vector<Command> Poll();

 private:
  struct Client {
    int fd;
    std::string pending;
  };
  bool ReadLines(int fd, std::string& pending, std::vector<Command>& out, int reply_fd);

  int stdin_fd_ = -1;
  std::string stdin_pending_;
  int listen_fd_ = -1;
  std::string socket_path_;
  std::vector<Client> clients_;
};

}  // namespace vboard
