// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
#include "Host/cli/reporter.h"

#include <fmt/core.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "Host/kavrion/flash_map.h"

namespace kavrion::cli {

namespace {

constexpr int kBarWidth = 24;
constexpr auto kRedrawInterval = std::chrono::milliseconds(100);
// Plain lines report progress in steps of this many percent.
constexpr std::uint64_t kPlainStep = 10;

// Both amounts in the unit of the total.
std::string Amount(std::uint64_t done, std::uint64_t total) {
  // The total alone picks the unit: 10239 stays in bytes, while 10240 gives "0.0/10.0 KB" at the
  // start.
  if (total < 10 * 1024) return fmt::format("{}/{} B", done, total);
  return fmt::format("{:.1f}/{:.1f} KB", done / 1024.0, total / 1024.0);
}

std::string Pages(std::uint64_t n) { return fmt::format("{} page{}", n, n == 1 ? "" : "s"); }

std::string Duration(double s) {
  // Rounded before it is split, so 59.6 s becomes 1:00 and not 0:60. There are no hours: 3700 s is
  // 61:40.
  const long total = std::lround(s);
  return fmt::format("{}:{:02}", total / 60, total % 60);
}

}  // namespace

// Each name gets one Line, and the board number passed to the other methods indexes both vectors
// unchecked. Those public methods take mutex_; Redraw, Clear, EndOutputLine and BarText expect it
// held and must not lock it again, as it is not recursive.
Reporter::Reporter(Mode mode, bool results_on_stdout, std::vector<std::string> names)
    : mode_(mode), results_on_stdout_(results_on_stdout), names_(std::move(names)), lines_(names_.size()) {
  for (const auto& n : names_) name_width_ = std::max(name_width_, n.size());
}

void Reporter::Finish() {
  // Joined before the lock is taken: the ticker needs mutex_ to end, so the other order would
  // deadlock.
  StopTicker();
  std::lock_guard lock(mutex_);
  EndOutputLine();
  Redraw(true);
  drawn_ = 0;
  // Set after the last Redraw, which does nothing once this is true.
  finished_ = true;
}

std::string Reporter::Label(std::size_t board) const {
  return names_.size() > 1 || mode_ == Mode::kPlain ? names_[board] + ": " : std::string();
}

void Reporter::Clear() {
  if (mode_ != Mode::kTerminal || drawn_ == 0 || finished_) return;
  // Goes up over the rows drawn last and erases to the end of the screen. This holds only while
  // nothing else was printed below them, so every writer calls Clear first.
  std::fprintf(stderr, "\x1b[%zuA\r\x1b[J", drawn_);
  drawn_ = 0;
}

// The application's text may stop in the middle of a line; the tool's next line starts on a line of its own.
void Reporter::EndOutputLine() {
  if (!output_line_open_) return;
  std::fputc('\n', stdout);
  // Flushed at once, so that the line end comes before what is next written to standard error.
  std::fflush(stdout);
  output_line_open_ = false;
}

void Reporter::Redraw(bool force) {
  if (mode_ != Mode::kTerminal || finished_) return;
  const auto now = Clock::now();
  // A skipped redraw loses nothing: the text stays in lines_ for the next one.
  if (!force && now - last_draw_ < kRedrawInterval) return;
  last_draw_ = now;
  Clear();
  // A line the terminal wraps would take two rows where the redraw counts one: each is cut to the width.
  winsize size{};
  // Zero means the width is unknown, and lines are then not cut.
  const std::size_t columns = ::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 1 ? size.ws_col : 0;
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    if (lines_[i].text.empty()) continue;
    std::string line = (names_.size() > 1 ? fmt::format("{:<{}}  ", names_[i], name_width_) : "") + lines_[i].text;
    if (columns && line.size() >= columns) line.resize(columns - 1);
    std::fprintf(stderr, "%s\n", line.c_str());
    ++drawn_;
  }
  std::fflush(stderr);
}

void Reporter::Notice(std::size_t board, const std::string& text) {
  if (mode_ == Mode::kQuiet) return;
  std::lock_guard lock(mutex_);
  // Without this the ticker would soon write an estimated bar over the notice.
  lines_[board].estimate_from.reset();
  if (mode_ == Mode::kTerminal && names_.size() > 1) {
    lines_[board].text = text;
    Redraw(true);
    return;
  }
  Clear();
  EndOutputLine();
  // In plain mode the text stays, because Update takes an empty one to mean that the phase has not
  // been reported yet.
  if (mode_ == Mode::kTerminal) lines_[board].text.clear();
  std::fprintf(stderr, "%s%s\n", Label(board).c_str(), text.c_str());
}

void Reporter::Error(std::size_t board, const std::string& text) {
  std::lock_guard lock(mutex_);
  lines_[board].estimate_from.reset();
  if (mode_ == Mode::kTerminal && names_.size() > 1) {
    // Only the first line, since Redraw counts one row per board; the full text is printed below.
    lines_[board].text = "failed: " + text.substr(0, text.find('\n'));
    Clear();
  } else {
    // The bar stays where the work stopped; the error goes below it.
    lines_[board].text.clear();
    // With no rows counted as drawn, Clear has nothing to erase and the bar stays on the screen.
    drawn_ = 0;
  }
  EndOutputLine();
  std::fprintf(stderr, "%serror: %s\n", names_.size() > 1 ? (names_[board] + ": ").c_str() : "", text.c_str());
  Redraw(true);
}

void Reporter::Update(std::size_t board, const Progress& p) {
  if (mode_ == Mode::kQuiet) return;
  std::lock_guard lock(mutex_);
  Line& line = lines_[board];
  const auto now = Clock::now();
  if (line.phase != p.phase) {
    line.phase = p.phase;
    line.phase_start = now;
    line.last_step = 0;
    if (mode_ == Mode::kPlain) line.text.clear();
  }
  const bool erase = std::string_view(p.phase) == "erase";
  if (mode_ == Mode::kPlain) {
    const std::uint64_t percent = p.total ? p.done * 100 / p.total : 100;
    const std::uint64_t step = percent / kPlainStep;
    // 25% is step 2 and prints if the last step was 0 or 1; 29% then prints nothing. The empty
    // text lets a new phase print even at 0%.
    if (step > line.last_step || line.text.empty()) {
      line.last_step = step;
      line.text = p.phase;
      std::fprintf(stderr, "%s%s %3llu%% (%llu of %s)\n", Label(board).c_str(), p.phase,
                   static_cast<unsigned long long>(percent), static_cast<unsigned long long>(p.done),
                   erase ? Pages(p.total).c_str() : fmt::format("{} B", p.total).c_str());
    }
    return;
  }
  line.done = p.done;
  line.total = p.total;
  // The board answers an erase only at its end: the bar moves on the chip's known erase time meanwhile.
  line.estimate_from = erase && p.done < p.total ? std::optional(now) : std::nullopt;
  if (line.estimate_from) StartTicker();
  line.text = BarText(line, now);
  // The final state is forced, or the redraw limit could swallow the 100%.
  Redraw(p.done == p.total);
}

std::string Reporter::BarText(const Line& line, Clock::time_point now) const {
  const bool erase = line.phase == "erase";
  std::uint64_t done = line.done;
  if (line.estimate_from) {
    const double erasing = std::chrono::duration<double>(now - *line.estimate_from).count();
    // The estimate stops one page short, so only the board's answer completes the bar: of 8 pages,
    // three page times show 3 and ten show 7. The subtraction is sound because Update sets an
    // estimate only when done is below total.
    done = std::min<std::uint64_t>(line.total - 1,
                                   line.done + static_cast<std::uint64_t>(erasing / flash::kPageEraseSeconds));
  }
  const std::uint64_t percent = line.total ? done * 100 / line.total : 100;
  // Rounded down, so 50% fills 12 cells, 99% fills 23, and only 100% fills all 24.
  const int filled = static_cast<int>(kBarWidth * percent / 100);
  std::string text = fmt::format("{:<7} [{}{}] {:3}%", line.phase, std::string(filled, '#'),
                                 std::string(kBarWidth - filled, '.'), percent);
  if (erase) return text + fmt::format("  {}{}/{}", line.estimate_from ? "~" : "", done, Pages(line.total));
  text += "  " + Amount(done, line.total);
  const double elapsed = std::chrono::duration<double>(now - line.phase_start).count();
  // A rate needs some time and some bytes; zero done would also divide by zero below. With 4096 of
  // 12288 bytes after 2 s, it shows 2048 B/s and 0:04 left.
  if (elapsed > 0.2 && done > 0) {
    const double rate = done / elapsed;
    text += fmt::format("  {:.0f} B/s  {} left", rate, Duration((line.total - done) / rate));
  }
  return text;
}

void Reporter::StartTicker() {
  // One thread serves all boards and runs on between erases. Update calls this with mutex_ held,
  // so the new thread waits until that update is complete.
  if (ticker_.joinable()) return;
  ticker_ = std::thread([this] {
    std::unique_lock lock(mutex_);
    while (!stop_ticker_) {
      // The wait releases mutex_, which lets the other methods report in the meantime.
      ticker_wake_.wait_for(lock, kRedrawInterval);
      if (stop_ticker_ || finished_) break;
      bool any = false;
      for (Line& line : lines_) {
        if (!line.estimate_from) continue;
        line.text = BarText(line, Clock::now());
        any = true;
      }
      if (any) Redraw(false);
    }
  });
}

void Reporter::StopTicker() {
  {
    std::lock_guard lock(mutex_);
    // Set under the lock, so the ticker cannot miss it between its test and its wait. The lock is
    // gone before the join, and a second call, from the destructor after Finish, finds nothing to
    // join.
    stop_ticker_ = true;
  }
  ticker_wake_.notify_all();
  if (ticker_.joinable()) ticker_.join();
}

// The ticker uses this object, and destroying a thread that is still joinable would end the
// program.
Reporter::~Reporter() { StopTicker(); }

void Reporter::Result(const std::string& text) {
  std::lock_guard lock(mutex_);
  if (!results_on_stdout_) return;
  Clear();
  EndOutputLine();
  std::fprintf(stdout, "%s\n", text.c_str());
  std::fflush(stdout);
  Redraw(true);
}

void Reporter::Output(std::string_view text) {
  if (text.empty()) return;
  std::lock_guard lock(mutex_);
  // The bars are not redrawn here, as the text may stop in the middle of a line; a later call
  // brings them back.
  Clear();
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  output_line_open_ = text.back() != '\n';
}

void Reporter::Trace(const Link& link, const char* direction, std::span<const std::uint8_t> bytes,
                     const TraceLine& line) {
  // The words in a column of their own, so that the bytes of requests and answers line up.
  constexpr int kWordsWidth = 34;
  // Short words are padded so that the bytes start in the same column; longer ones push them
  // right. The loop below strips the padding when no bytes follow.
  std::string text = line.frame ? fmt::format(" {:<{}}", line.words, kWordsWidth) : " " + line.words;
  if (line.frame)
    for (auto b : bytes) text += fmt::format(" {:02X}", b);
  while (!text.empty() && text.back() == ' ') text.pop_back();
  // Taken before the lock, so that waiting for another thread does not shift the time shown.
  const double t = std::chrono::duration<double>(Clock::now() - trace_start_).count();
  std::lock_guard lock(mutex_);
  Clear();
  EndOutputLine();
  // The application's text comes from the board like an answer.
  const char* shown = std::string_view(direction) == "app" ? "<-" : direction;
  std::fprintf(stderr, "[%11.6f] %s %s%s\n", t, link.Name().c_str(), shown, text.c_str());
  // Not forced: in a burst of frames the erased bars may stay away until a later redraw is due.
  Redraw(false);
}

}  // namespace kavrion::cli
