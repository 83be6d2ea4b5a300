#include "Host/vboard/control.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <fmt/core.h>

namespace vboard {

std::optional<Command> ParseCommand(const std::string& line) {
  std::string s = line;
  while (!s.empty() && (s.back() == '\r' || s.back() == ' ' || s.back() == '\t')) s.pop_back();
  std::size_t first = 0;
  while (first < s.size() && (s[first] == ' ' || s[first] == '\t')) ++first;
  s = s.substr(first);
  if (s == "reset") return Command::kReset;
  if (s == "power-cycle") return Command::kPowerCycle;
  if (s == "button press") return Command::kButtonPress;
  if (s == "button release") return Command::kButtonRelease;
  if (s == "quit") return Command::kQuit;
  return std::nullopt;
}

Control::Control(bool use_stdin, const std::string& socket_path) : socket_path_(socket_path) {
  if (use_stdin) {
    stdin_fd_ = STDIN_FILENO;
    ::fcntl(stdin_fd_, F_SETFL, ::fcntl(stdin_fd_, F_GETFL) | O_NONBLOCK);
  }
  if (socket_path_.empty()) return;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (socket_path_.size() >= sizeof addr.sun_path)
    throw std::runtime_error(fmt::format("{}: control socket path too long", socket_path_));
  std::memcpy(addr.sun_path, socket_path_.c_str(), socket_path_.size() + 1);
  listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  // A socket left by an earlier run is replaced; any other file at the path is kept and bind fails.
  struct stat st {};
  if (::lstat(socket_path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(socket_path_.c_str());
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 4) != 0)
    throw std::runtime_error(fmt::format("{}: control socket: {}", socket_path_, std::strerror(errno)));
}

Control::~Control() {
  for (auto& c : clients_) ::close(c.fd);
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    ::unlink(socket_path_.c_str());
  }
}

std::vector<int> Control::fds() const {
  std::vector<int> out;
  if (stdin_fd_ >= 0) out.push_back(stdin_fd_);
  if (listen_fd_ >= 0) out.push_back(listen_fd_);
  for (const auto& c : clients_) out.push_back(c.fd);
  return out;
}

bool Control::ReadLines(int fd, std::string& pending, std::vector<Command>& out, int reply_fd) {
  char buf[512];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) return false;  // closed
    if (n < 0) return errno == EAGAIN || errno == EINTR;
    pending.append(buf, static_cast<std::size_t>(n));
    for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
      const std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
      const auto cmd = ParseCommand(line);
      const std::string reply = cmd ? "ok\n" : fmt::format("error: unknown command '{}'\n", line);
      if (cmd) out.push_back(*cmd);
      if (reply_fd >= 0) (void)!::write(reply_fd, reply.data(), reply.size());
      else if (!cmd) fmt::print(stderr, "control: {}", reply);
    }
  }
}

std::vector<Command> Control::Poll() {
  std::vector<Command> out;
  if (stdin_fd_ >= 0 && !ReadLines(stdin_fd_, stdin_pending_, out, -1)) stdin_fd_ = -1;  // EOF: no more input
  if (listen_fd_ >= 0) {
    for (int fd; (fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0;)
      clients_.push_back({fd, {}});
  }
  for (auto it = clients_.begin(); it != clients_.end();) {
    if (ReadLines(it->fd, it->pending, out, it->fd)) {
      ++it;
    } else {
      ::close(it->fd);
      it = clients_.erase(it);
    }
  }
  return out;
}

}  // namespace vboard
