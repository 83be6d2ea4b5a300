// The board's control channel: command lines from standard input and from clients of a UNIX
// socket. Every line gets one line back, on the channel it came from: "ok", the answer to help, or
// "error: ..." (standard input is answered on standard output).
#pragma once

#include <string>
#include <variant>
#include <vector>

namespace vboard {

enum class CommandKind {
  kNothing,
  kHelp,
  kReset,
  kPowerCycle,
  kPowerCut,
  kButtonPress,
  kButtonRelease,
  kCanDrop,
  kCanCorrupt,
  kCanBusOff,
  kSerialDrop,
  kSerialBreak,
  kQuit
};

struct Command {
  CommandKind kind = CommandKind::kNothing;
  bool torn = false;   // power-cut torn: with no flash operation under way, the next one is cut
  unsigned count = 0;  // can drop N, can corrupt N, serial drop N
  bool operator==(const Command&) const = default;
};

// The commands and what they do, one per line (help and --help show it).
extern const char* const kControlHelp;

// A command, or what is wrong with the line. An empty line is a command that does nothing.
std::variant<Command, std::string> ParseCommand(const std::string& line);

class Control {
 public:
  // socket_path empty: no socket. Throws std::runtime_error when the socket cannot be made.
  Control(bool use_stdin, const std::string& socket_path);
  ~Control();
  Control(const Control&) = delete;
  Control& operator=(const Control&) = delete;

  // Descriptors to wait on for input.
  std::vector<int> fds() const;
  // Reads what is there (never blocks), answers each line and returns the commands in arrival
  // order. Answers go out before the caller acts, so a client sees "ok" to quit before the end.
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
