// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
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
  kCanTransceiverOff,
  kCanTransceiverOn,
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

// The longest control line taken; a longer one is refused and the rest of it dropped unread, so a
// stream without newlines (standard input from /dev/zero) costs neither memory nor the board's time.
constexpr std::size_t kMaxControlLine = 4096;

class Control {
 public:
  // socket_path empty: no socket. Throws std::runtime_error when the socket cannot be made.
  Control(bool use_stdin, const std::string& socket_path);
  ~Control();
  Control(const Control&) = delete;
  Control& operator=(const Control&) = delete;

  // Descriptors to wait on for input. One that is dropping the rest of an over-long line is left
  // out: Poll reads on at the caller's pace, a bounded amount each time.
  std::vector<int> fds() const;
  // Reads what is there (never blocks, and takes a bounded amount from each source), answers each
  // line and returns the commands in arrival order. Answers go out before the caller acts, so a
  // client sees "ok" to quit before the end.
  std::vector<Command> Poll();
  // Standard input has reached its end (or failed): no more commands come from it.
  bool stdin_ended() const { return stdin_ended_; }
  // Standard input was /dev/null or closed from the start: it never was a way to drive the board.
  bool stdin_null() const { return stdin_null_; }

 private:
  struct Source {
    int fd = -1;
    std::string pending;    // a line's start, at most kMaxControlLine bytes
    bool dropping = false;  // the rest of an over-long line
  };
  // False once the source has ended.
  bool ReadLines(Source& source, std::vector<Command>& out, bool reply_on_stdout);

  Source stdin_;
  int stdin_flags_ = -1;  // as found, to be put back
  bool stdin_ended_ = false;
  bool stdin_null_ = false;
  int listen_fd_ = -1;
  std::string socket_path_;
  std::vector<Source> clients_;
};

}  // namespace vboard
