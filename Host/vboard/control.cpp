// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
#include "Host/vboard/control.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <stdexcept>

#include <fmt/core.h>

#include "Host/vboard/signals.h"

namespace vboard {

// Turns lines of text into Commands for the caller of Poll to act on. ReadLines gathers bytes from
// standard input and the socket's clients, each source with its own buffer, and cuts them at
// newlines; Answer then passes each line to ParseCommand, queues the command and words the reply.
// The constructor opens the channels, and the destructor closes them and puts the terminal's flags
// back. The layout of this help text matters, as Answer reads it too: a line that starts with a
// space continues the one before, and two spaces end a command's name.
const char* const kControlHelp =
    "reset               reset the board (SRAM keeps its contents)\n"
    "power-cycle         power off and on (SRAM comes up anew)\n"
    "power-cut [torn]    cut power now and end the run, a flash operation under way left part way;\n"
    "                    torn: with none under way, part way through the next one\n"
    "button press        hold the user button B1 (PC13 low)\n"
    "button release      let it go\n"
    "can drop [N]        lose the next N CAN frames (1), either way, between the bus and the host\n"
    "can corrupt [N]     a bit error in each of the next N frames on the bus (1): error frames, the\n"
    "                    sender sends again, the error counters move\n"
    "can bus-off         bit errors in the controller's frames until it is bus-off\n"
    "can transceiver off|on  the CAN transceiver without power (it holds RX dominant, so the\n"
    "                    controller can neither join the bus nor take part), or powered again\n"
    "serial drop [N]     lose the next N bytes (1) on the serial line, either way\n"
    "serial break        the host holds the line low for a frame: USART2 takes a framing error and 0\n"
    "help                this list\n"
    "quit                end the run";

// Matches the whole list of words, so a surplus word makes a line unknown instead of being
// ignored: "reset now" is an error. A carriage return counts as a blank, which lets a client end
// its lines with CR LF.
std::variant<Command, std::string> ParseCommand(const std::string& line) {
  std::vector<std::string> words;
  for (std::size_t i = 0; i < line.size();) {
    const std::size_t start = line.find_first_not_of(" \t\r", i);
    if (start == std::string::npos) break;
    const std::size_t stop = line.find_first_of(" \t\r", start);
    // After the last word stop may be npos; substr cuts the oversized length to what is left.
    words.push_back(line.substr(start, stop - start));
    i = stop == std::string::npos ? line.size() : stop;
  }
  auto is = [&](std::initializer_list<const char*> want) {
    if (words.size() != want.size()) return false;
    std::size_t i = 0;
    for (const char* w : want)
      if (words[i++] != w) return false;
    return true;
  };
  if (words.empty()) return Command{};
  if (is({"help"})) return Command{CommandKind::kHelp};
  if (is({"reset"})) return Command{CommandKind::kReset};
  if (is({"power-cycle"})) return Command{CommandKind::kPowerCycle};
  if (is({"power-cut"})) return Command{CommandKind::kPowerCut};
  if (is({"power-cut", "torn"})) return Command{CommandKind::kPowerCut, true};
  if (is({"button", "press"})) return Command{CommandKind::kButtonPress};
  if (is({"button", "release"})) return Command{CommandKind::kButtonRelease};
  if (is({"quit"})) return Command{CommandKind::kQuit};
  if (is({"can", "bus-off"})) return Command{CommandKind::kCanBusOff};
  if (is({"can", "transceiver", "off"})) return Command{CommandKind::kCanTransceiverOff};
  if (is({"can", "transceiver", "on"})) return Command{CommandKind::kCanTransceiverOn};
  if (is({"serial", "break"})) return Command{CommandKind::kSerialBreak};
  // Commands with a count, 1 when omitted.
  struct Counted {
    const char* first;
    const char* second;
    CommandKind kind;
    const char* unit;
  };
  for (const Counted c : {Counted{"can", "drop", CommandKind::kCanDrop, "frames"},
                          Counted{"can", "corrupt", CommandKind::kCanCorrupt, "frames"},
                          Counted{"serial", "drop", CommandKind::kSerialDrop, "bytes"}}) {
    // Another number of words falls through to the unknown-command reply; once both names match, a
    // bad count gets an error of its own.
    if (words.size() < 2 || words.size() > 3 || words[0] != c.first || words[1] != c.second) continue;
    if (words.size() == 2) return Command{c.kind, false, 1};
    unsigned n = 0;
    // The number must fill the whole word: "5x" stops before the end, "-1" does not parse as
    // unsigned, and a value too large for n sets ec.
    const auto [end, ec] = std::from_chars(words[2].data(), words[2].data() + words[2].size(), n);
    if (ec == std::errc() && end == words[2].data() + words[2].size() && n > 0 && n <= 1'000'000)
      return Command{c.kind, false, n};
    return fmt::format("'{} {} {}': the count of {} is 1 to 1000000", c.first, c.second, words[2], c.unit);
  }
  std::string shown;
  for (const auto& w : words) shown += (shown.empty() ? "" : " ") + w;
  return fmt::format("unknown command '{}' (help lists the commands)", shown);
}

Control::Control(bool use_stdin, const std::string& socket_path) : socket_path_(socket_path) {
  if (use_stdin) {
    stdin_.fd = STDIN_FILENO;
    struct stat in {
    }, null{};
    // A failing fstat means there is no open descriptor. /dev/null is known by its device number,
    // whatever path led to it.
    stdin_null_ = ::fstat(stdin_.fd, &in) != 0 ||
                  (S_ISCHR(in.st_mode) && ::stat("/dev/null", &null) == 0 && in.st_rdev == null.st_rdev);
    // Without O_NONBLOCK the read in ReadLines would wait for typing and hold up Poll. If F_GETFL
    // fails, the flags stay -1 and the destructor has nothing to put back.
    stdin_flags_ = ::fcntl(stdin_.fd, F_GETFL);
    if (stdin_flags_ >= 0) ::fcntl(stdin_.fd, F_SETFL, stdin_flags_ | O_NONBLOCK);
  }
  if (socket_path_.empty()) return;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The terminating zero needs a place too, so a path as long as sun_path itself is refused.
  if (socket_path_.size() >= sizeof addr.sun_path)
    throw std::runtime_error(fmt::format("{}: control socket path too long", socket_path_));
  std::memcpy(addr.sun_path, socket_path_.c_str(), socket_path_.size() + 1);
  // Non-blocking, so that the accept loop in Poll ends when no connection waits.
  listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  // A socket left by a board that was killed is replaced (the path's lock is this board's by now);
  // any other file at the path is kept and bind fails.
  struct stat st {};
  // lstat looks at the path itself: a symbolic link to a socket is not taken for one and stays.
  if (::lstat(socket_path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(socket_path_.c_str());
  // Whoever may connect can cut the power: the socket is made for its user alone, whatever the
  // umask, and never open to others for a moment.
  const mode_t umask = ::umask(0177);
  // bind makes the file with 0777 less the umask: 0777 & ~0177 = 0600. The old umask is back
  // before the result is examined, so a throw does not leave it changed.
  const bool bound = listen_fd_ >= 0 && ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::umask(umask);
  if (!bound || ::listen(listen_fd_, 4) != 0)
    throw std::runtime_error(fmt::format("{}: control socket: {}", socket_path_, std::strerror(errno)));
}

Control::~Control() {
  // A terminal's settings are shared with the shell that runs the board: leave them as they were.
  if (stdin_flags_ >= 0) ::fcntl(STDIN_FILENO, F_SETFL, stdin_flags_);
  for (auto& c : clients_) ::close(c.fd);
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    ::unlink(socket_path_.c_str());
  }
}

// Build the list afresh for each wait, since Poll adds and removes clients.
std::vector<int> Control::fds() const {
  std::vector<int> out;
  // At its end standard input would count as readable for good and wake the caller without pause;
  // Poll sets fd to -1 then.
  if (stdin_.fd >= 0 && !stdin_.dropping) out.push_back(stdin_.fd);
  if (listen_fd_ >= 0) out.push_back(listen_fd_);
  for (const auto& c : clients_)
    if (!c.dropping) out.push_back(c.fd);
  return out;
}

namespace {

// Only commands the caller must carry out reach out; an empty line and help are settled here. "ok"
// therefore means accepted, not done.
std::string Answer(const std::string& line, std::vector<Command>& out) {
  const auto parsed = ParseCommand(line);
  if (const auto* error = std::get_if<std::string>(&parsed)) return "error: " + *error;
  const Command& cmd = std::get<Command>(parsed);
  if (cmd.kind != CommandKind::kNothing && cmd.kind != CommandKind::kHelp) out.push_back(cmd);
  if (cmd.kind != CommandKind::kHelp) return "ok";
  // One line back for one line in: the commands without what they do (--help has that).
  std::string reply = "commands:";
  const std::string help = kControlHelp;
  for (std::size_t at = 0; at < help.size();) {
    // A missing last newline gives npos, the largest value, which min turns into the end of the
    // text.
    const std::size_t end = std::min(help.find('\n', at), help.size());
    // The reply begins "commands: reset, power-cycle, power-cut [torn]".
    if (help[at] != ' ')  // not a description's second line
      reply += (at == 0 ? " " : ", ") + help.substr(at, help.find("  ", at) - at);
    at = end + 1;
  }
  return reply;
}

}  // namespace

// A line may arrive in pieces over several calls: pending and dropping keep its state in the
// source between them.
bool Control::ReadLines(Source& source, std::vector<Command>& out, bool reply_on_stdout) {
  auto reply = [&](std::string text) {
    text += '\n';
    if (reply_on_stdout) {
      WriteOutput(text);
    } else {
      // A client may be gone before its answer: that must not end the board (SIGPIPE).
      (void)!::send(source.fd, text.data(), text.size(), MSG_NOSIGNAL);
    }
  };
  // A bounded amount a call: a source that never runs dry (/dev/zero) must not hold the board.
  char buf[4096];
  for (int reads = 0; reads < 16; ++reads) {
    const ssize_t n = ::read(source.fd, buf, sizeof buf);
    // Bytes still pending without a newline are not run as a command.
    if (n == 0) return false;  // closed
    // Nothing to read now, or a signal came in between: the source is kept for the next Poll.
    // Another error ends it.
    if (n < 0) return errno == EAGAIN || errno == EINTR;
    for (const char* p = buf; p < buf + n;) {
      const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(buf + n - p)));
      const char* stop = nl != nullptr ? nl : buf + n;
      if (!source.dropping) source.pending.append(p, stop);
      p = nl != nullptr ? nl + 1 : stop;
      // Checked on unfinished lines too, so the refusal does not wait for a newline. A line of
      // 4096 bytes is still taken, one of 4097 is not.
      if (!source.dropping && source.pending.size() > kMaxControlLine) {
        reply(
            fmt::format("error: the control line is longer than {} bytes; the rest of it is dropped", kMaxControlLine));
        source.pending.clear();
        // clear alone would keep the capacity the long line had grown to.
        source.pending.shrink_to_fit();
        source.dropping = true;
      }
      if (nl == nullptr) break;
      // The newline that ends an over-long line gets no second reply; it only makes the source
      // ready for the next line.
      if (!source.dropping) reply(Answer(source.pending, out));
      source.pending.clear();
      source.dropping = false;
    }
  }
  return true;
}

// Serves standard input first, then the clients from the oldest on, including those accepted in
// this call.
std::vector<Command> Control::Poll() {
  std::vector<Command> out;
  if (stdin_.fd >= 0 && !ReadLines(stdin_, out, true)) {
    stdin_.fd = -1;  // no more input
    stdin_ended_ = true;
  }
  if (listen_fd_ >= 0) {
    // An accepted socket does not inherit the listener's non-blocking mode on Linux, so it is
    // asked for again.
    for (int fd; (fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0;)
      clients_.push_back({fd, {}, false});
  }
  for (auto it = clients_.begin(); it != clients_.end();) {
    // Commands read before a client closed are already in out and still count.
    if (ReadLines(*it, out, false)) {
      ++it;
    } else {
      ::close(it->fd);
      it = clients_.erase(it);
    }
  }
  return out;
}

}  // namespace vboard
