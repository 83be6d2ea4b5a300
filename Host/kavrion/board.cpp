// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
#include "Host/kavrion/board.h"

#include <fmt/core.h>

#include <algorithm>
#include <thread>

#include "Host/kavrion/connect.h"
#include "Host/kavrion/errors.h"
#include "Host/kavrion/flash_map.h"

namespace kavrion {

namespace {

using namespace std::chrono_literals;
using Seconds = std::chrono::duration<double>;

// Margin over the data sheet's slowest erase and programming times.
constexpr double kFlashMargin = 1.5;
// The bootloader adds up a checksum at about a microsecond a byte; this leaves room for slower builds.
constexpr double kChecksumSecondsPerByte = 10e-6;
// A checksum whose answer was refused or garbled is asked again this many times, as one whose answer
// was lost is.
constexpr int kChecksumRetries = 2;
// Small pieces: a wrong block then shows in several independent 8-bit sums, and a difference is
// named within 256 bytes.
constexpr std::uint32_t kChecksumPiece = 256;
// How long to wait for an answer to PROGRAM_RESET: one comes only when the start is declined.
constexpr auto kStartListen = 300ms;
// Differences named in a failed verify.
constexpr std::size_t kShownDifferences = 8;
// The vector table words the bootloader's signature covers, and the signature word.
constexpr std::uint32_t kSignedWords = 7;

std::uint32_t U32(const std::vector<std::uint8_t>& b, std::size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

}  // namespace

Board::Board(Master& master, const xcp::ConnectInfo& info)
    : master_(master),
      info_(info),
      max_cto_(std::min<std::size_t>(info.max_cto, master.link().MaxPacket())),
      max_upload_(std::min<std::size_t>({info.max_cto, info.max_dto, master.link().MaxPacket()}) - 1) {}

void Board::SetMta(std::uint32_t address) {
  xcp::ExpectOk(xcp::kSetMta, master_.Request(xcp::SetMta(address), 0s, Retry::kAfterSynch));
}

void Board::Reconnect() { info_ = kavrion::Reconnect(master_); }

void Board::ProgramOnce(const FlashPlan& plan, const ProgressFn& progress) {
  const auto start = xcp::ParseProgramStart(master_.Request(xcp::ProgramStart(), 0s, Retry::kAfterSynch));
  if (const auto problem = xcp::ProgramStartProblem(start, max_cto_); !problem.empty())
    throw Unsupported(fmt::format("{}: {}", master_.link().Name(), problem));
  const std::size_t max_cto = start.max_cto_pgm;

  std::uint32_t pages_done = 0;
  for (const Range& r : plan.erase) {
    if (progress) progress({"erase", pages_done, plan.pages});
    const std::uint32_t pages = r.size / flash::kPageSize;
    SetMta(r.address);
    xcp::ExpectOk(xcp::kProgramClear,
                  master_.Request(xcp::ProgramClear(r.size), Seconds(pages * flash::kPageEraseSeconds * kFlashMargin),
                                  Retry::kAfterSynch));
    pages_done += pages;
    flash_seconds_ += pages * flash::kPageEraseSeconds;
  }
  if (progress) progress({"erase", pages_done, plan.pages});

  // A PROGRAM can make the bootloader program the block it holds; the end of the sequence, two.
  const Seconds block_work(flash::kBlockProgramMaxSeconds * kFlashMargin);
  std::uint64_t sent = 0, total = 0;
  for (const auto& w : plan.writes) total += w.bytes.size();
  std::optional<std::uint32_t> mta;
  for (const auto& w : plan.writes) {
    if (mta != w.address) SetMta(w.address);
    for (const auto& packet : ProgramPackets(w.bytes, max_cto)) {
      // Sending a PROGRAM twice could program a block twice: a lost answer starts the update over.
      const auto answer = master_.Request(packet, block_work, Retry::kNever);
      xcp::ExpectOk(packet[0], answer);
      const std::size_t n = packet[0] == xcp::kProgramMax ? packet.size() - 1 : packet.size() - 2;
      sent += n;
      if (progress) progress({"program", sent, total});
    }
    mta = w.address + static_cast<std::uint32_t>(w.bytes.size());
  }
  xcp::ExpectOk(xcp::kProgram, master_.Request(xcp::Program({}), 2 * block_work, Retry::kNever));
  flash_seconds_ += plan.blocks * flash::kBlockProgramSeconds;
}

void Board::Flash(const image::Image& image, const ProgressFn& progress, const NoticeFn& notice) {
  const FlashPlan plan = PlanFlash(image);
  for (;;) {
    std::string why;
    try {
      ProgramOnce(plan, progress);
      return;
    } catch (const NoAnswer& e) {
      if (restarts_ > 0) throw;
      why = e.what();
    } catch (const xcp::ProtocolError& e) {
      if (restarts_ > 0) throw;
      why = fmt::format("{}: {}", master_.link().Name(), e.what());
    } catch (const xcp::Refused& e) {
      if (restarts_ > 0) throw;
      why = fmt::format("{}: {}", master_.link().Name(), e.what());
    }
    // The answer to a PROGRAM was lost or garbled, or a request was: a serial frame that lost a
    // byte is read by the bootloader as other commands, which it refuses or even carries out. Or
    // another host connected to the board, which drops what it had buffered of this update, and
    // took the answers. Which bytes the board holds is unknown, so everything is erased and written
    // again; CONNECT drops what the board had buffered. A refusal that comes again is the board's own.
    if (notice)
      notice(
          fmt::format("{}; another host may have connected to the board (run one tool per board), or the line "
                      "lost a frame: starting the update over from the erase",
                      why));
    ++restarts_;
    Reconnect();
  }
}

std::vector<std::uint8_t> Board::Upload(std::uint32_t address, std::uint8_t count) {
  // UPLOAD moves the MTA on, so a retry after a lost answer starts from SET_MTA again.
  for (int attempt = 0;; ++attempt) {
    try {
      return xcp::ParseUpload(master_.Request(xcp::Upload(count), 0s, Retry::kNever), count);
    } catch (const NoAnswer&) {
      if (attempt == 2 || !master_.Resynch()) throw;
    }
    SetMta(address);
  }
}

std::vector<std::uint8_t> Board::Read(std::uint32_t address, std::uint32_t size, const ProgressFn& progress) {
  std::vector<std::uint8_t> bytes;
  bytes.reserve(size);
  if (size == 0) return bytes;
  SetMta(address);
  while (bytes.size() < size) {
    const auto n = static_cast<std::uint8_t>(std::min<std::size_t>(max_upload_, size - bytes.size()));
    const auto part = Upload(address + static_cast<std::uint32_t>(bytes.size()), n);
    bytes.insert(bytes.end(), part.begin(), part.end());
    if (progress) progress({"read", bytes.size(), size});
  }
  return bytes;
}

std::uint8_t Board::Checksum(std::uint32_t address, std::uint32_t size) {
  // A refusal may be that of a garbled request (see Flash), and a short or garbled answer is as good
  // as a lost one; a checksum changes nothing, so either is asked again as often as a lost answer
  // is, on a line made clean by SYNCH.
  for (int attempt = 0;; ++attempt) {
    const auto again = [&] { return attempt < kChecksumRetries && master_.Resynch(); };
    try {
      SetMta(address);
      return xcp::ParseChecksum(
          master_.Request(xcp::BuildChecksum(size), Seconds(size * kChecksumSecondsPerByte), Retry::kAfterSynch));
    } catch (const xcp::Refused&) {
      if (!again()) throw;
    } catch (const xcp::ProtocolError&) {
      if (!again()) throw;
    }
  }
}

void Board::Verify(const image::Image& image, VerifyMode mode, const ProgressFn& progress) {
  if (mode == VerifyMode::kNone) return;
  std::uint64_t total = 0, done = 0;
  std::vector<std::string> differences;
  if (mode == VerifyMode::kChecksum) {
    const auto pieces = ChecksumPieces(image, kChecksumPiece);
    for (const auto& p : pieces) total += p.bytes.size();
    for (const auto& p : pieces) {
      const std::uint8_t board = Checksum(p.address, static_cast<std::uint32_t>(p.bytes.size()));
      const std::uint8_t want = image::Checksum8(p.bytes);
      if (board != want && differences.size() < kShownDifferences)
        differences.push_back(fmt::format("0x{:08X}-0x{:08X} (checksum 0x{:02X} on the board, 0x{:02X} in the image)",
                                          p.address, p.address + p.bytes.size() - 1, board, want));
      done += p.bytes.size();
      if (progress) progress({"verify", done, total});
    }
  } else {
    const auto signed_image = image::Signed(image);
    for (const auto& s : signed_image.segments) total += s.bytes.size();
    for (const auto& s : signed_image.segments) {
      const auto board = Read(s.address, static_cast<std::uint32_t>(s.bytes.size()), [&](const Progress& p) {
        if (progress) progress({"verify", done + p.done, total});
      });
      for (std::size_t i = 0; i < s.bytes.size() && differences.size() < kShownDifferences; ++i)
        if (board[i] != s.bytes[i])
          differences.push_back(fmt::format("0x{:08X} (0x{:02X} on the board, 0x{:02X} in the image)", s.address + i,
                                            board[i], s.bytes[i]));
      done += s.bytes.size();
    }
  }
  if (!differences.empty()) {
    std::string list;
    for (const auto& d : differences) list += "\n  " + d;
    throw Mismatch(fmt::format("{}: the board's memory differs from {} at{}", master_.link().Name(), image.path, list));
  }
}

Range Board::Erase(std::uint32_t address, std::uint32_t size) {
  const Range wanted{address, size};
  const auto runs = EraseRuns(std::span(&wanted, 1));
  if (runs.empty())
    throw BadInput(fmt::format("erase: 0x{:08X}+0x{:X} is not inside the application area 0x{:08X}-0x{:08X}", address,
                               size, flash::kUserStart, flash::kUserEnd - 1));
  const Range run = runs.front();
  const std::uint32_t pages = run.size / flash::kPageSize;
  SetMta(run.address);
  xcp::ExpectOk(xcp::kProgramClear,
                master_.Request(xcp::ProgramClear(run.size), Seconds(pages * flash::kPageEraseSeconds * kFlashMargin),
                                Retry::kAfterSynch));
  flash_seconds_ += pages * flash::kPageEraseSeconds;
  return run;
}

BoardInfo Board::Info() {
  BoardInfo info;
  info.connect = info_;
  info.status = xcp::ParseStatus(master_.Request(xcp::GetStatus(), 0s, Retry::kAfterSynch));
  const std::uint32_t id_length = xcp::ParseGetId(master_.Request(xcp::GetId(), 0s, Retry::kAfterSynch));
  // GET_ID leaves the MTA on the identification; it is read from there.
  for (std::uint32_t left = std::min<std::uint32_t>(id_length, 255); left > 0;) {
    const auto n = static_cast<std::uint8_t>(std::min<std::size_t>(max_upload_, left));
    const auto part = xcp::ParseUpload(master_.Request(xcp::Upload(n), 0s, Retry::kNever), n);
    info.station_id.append(part.begin(), part.end());
    left -= n;
  }
  info.program_start = xcp::ParseProgramStart(master_.Request(xcp::ProgramStart(), 0s, Retry::kAfterSynch));
  const auto vectors = Read(flash::kUserStart, kSignedWords * 4, {});
  const auto signature = Read(flash::kSignatureAddress, 4, {});
  info.initial_sp = U32(vectors, 0);
  info.reset_handler = U32(vectors, 4);
  info.signature = U32(signature, 0);
  // The start rule, applied to what the board holds: the vector words and the signature add to 0.
  image::Image table;
  table.segments = {{flash::kUserStart, vectors}};
  info.application_valid = image::SignatureWord(table) == info.signature;
  return info;
}

StartResult Board::Start(bool keep_output) {
  Link& link = master_.link();
  StartResult result;
  std::optional<std::vector<std::uint8_t>> answer;
  if (keep_output && link.CarriesText()) {
    // The application may talk at once on the same line: keep its bytes as text, and only an
    // answer frame exactly as the bootloader would send it counts as one.
    link.Flush();
    const auto reset = xcp::ProgramReset();
    master_.Traced("->", reset);
    link.Send(reset);
    // A refusal comes a round trip later behind a slow link.
    const auto deadline = Clock::now() + kStartListen + std::chrono::duration_cast<Clock::duration>(master_.latency());
    std::string text;
    while (Clock::now() < deadline)
      if (auto more = link.ReadText(deadline)) text += *more;
    if (text == "\x01\xFF" ||
        (text.size() == 3 && text[0] == 2 && static_cast<std::uint8_t>(text[1]) == xcp::kNegative)) {
      answer = std::vector<std::uint8_t>(text.begin() + 1, text.end());
      master_.Traced("<-", *answer);
    } else {
      result.output = text;
      master_.Traced(text.empty() ? "--" : "app", {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    }
  } else {
    answer = master_.SendAndListen(xcp::ProgramReset(), kStartListen);
  }
  if (answer && (*answer == std::vector<std::uint8_t>{xcp::kPositive} || (*answer)[0] == xcp::kNegative)) {
    xcp::ExpectOk(xcp::kProgramReset, *answer);
    return result;  // the bootloader stayed: it declined the start
  }
  result.started = true;
  return result;
}

}  // namespace kavrion
