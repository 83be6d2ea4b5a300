// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
#include "Host/vboard/slcan.h"

#include <fmt/core.h>

#include <charconv>

namespace vboard {

namespace {

// Turns one command line of a serial CAN adapter into a reply plus at most one frame for the bus,
// and turns bus frames back into lines. Command switches on the first character and hands the four
// frame letters to Transmit; both read their digits through Hex. A bit rate has to be set before
// the channel opens and is refused a change while it is open. Nothing here does I/O: reply and
// frame go back to the caller.
constexpr char kOk[] = "\r";
constexpr char kRefused[] = "\a";
// S0 to S8 of the Lawicel table, and S9 as python-can uses it.
constexpr std::uint32_t kRates[] = {10000, 20000, 50000, 100000, 125000, 250000, 500000, 800000, 1000000, 83300};

// Needs exactly len hex digits at pos: a line that ends too early, or from_chars stopping before
// end at some other character, gives nullopt.
std::optional<std::uint32_t> Hex(const std::string& s, std::size_t pos, std::size_t len) {
  if (pos + len > s.size()) return std::nullopt;
  std::uint32_t v = 0;
  const char* end = s.data() + pos + len;
  const auto [ptr, ec] = std::from_chars(s.data() + pos, end, v, 16);
  if (ec != std::errc{} || ptr != end) return std::nullopt;
  return v;
}

}  // namespace

Slcan::Result Slcan::Transmit(const std::string& line) {
  const char kind = line[0];
  const bool extended = kind == 'T' || kind == 'R';
  const bool remote = kind == 'r' || kind == 'R';
  const std::size_t id_len = extended ? 8 : 3;
  const auto id = Hex(line, 1, id_len);
  const auto dlc = Hex(line, 1 + id_len, 1);
  // The two null tests come first because the rest dereferences the values. The limit of 8 also
  // bounds the index into frame.data below, and eight hex digits can hold more than a 29-bit
  // identifier.
  if (!id || !dlc || *dlc > 8 || *id > (extended ? chip::CanFrame::kMaxExtId : chip::CanFrame::kMaxStdId))
    return {kRefused, std::nullopt};
  chip::CanFrame frame{.id = *id, .extended = extended, .remote = remote, .dlc = static_cast<std::uint8_t>(*dlc)};
  const std::size_t data_at = 2 + id_len;
  const std::size_t data_bytes = remote ? 0 : *dlc;
  // The length has to match exactly, so trailing characters are refused. For t12321122 the data
  // starts at 2 + 3 = 5 and two bytes make 5 + 4 = 9 characters. A remote frame keeps its length
  // digit but has no data: r1234 ends at 5.
  if (line.size() != data_at + 2 * data_bytes) return {kRefused, std::nullopt};
  for (std::size_t i = 0; i < data_bytes; ++i) {
    const auto byte = Hex(line, data_at + 2 * i, 2);
    if (!byte) return {kRefused, std::nullopt};
    frame.data[i] = static_cast<std::uint8_t>(*byte);
  }
  if (!open_ || listen_only_) return {kRefused, std::nullopt};
  return {extended ? "Z\r" : "z\r", frame};
}

Slcan::Result Slcan::Command(const std::string& line) {
  if (line.empty()) return {"", std::nullopt};
  switch (line[0]) {
    case 'S':
      // The digit test keeps the index inside the ten entries of kRates.
      if (open_ || line.size() != 2 || line[1] < '0' || line[1] > '9') return {kRefused, std::nullopt};
      bitrate_ = kRates[line[1] - '0'];
      return {kOk, std::nullopt};
    case 's': {
      // SJA1000 BTR0/BTR1 for the adapter's 16 MHz clock.
      const auto btr = Hex(line, 1, 4);
      if (open_ || line.size() != 5 || !btr) return {kRefused, std::nullopt};
      const std::uint32_t brp = (*btr >> 8) & 0x3Fu, tseg1 = *btr & 0xFu, tseg2 = (*btr >> 4) & 0x7u;
      // For s001C, brp is 0, tseg1 12 and tseg2 1, so 16 MHz / (2 * 1 * 16) gives 500000. The
      // divisor runs from 6 to 3200, so the result is never the 0 that stands for no rate set.
      bitrate_ = 16'000'000u / (2u * (brp + 1u) * (3u + tseg1 + tseg2));
      return {kOk, std::nullopt};
    }
    case 'O':
    case 'L':
      if (open_ || bitrate_ == 0) return {kRefused, std::nullopt};
      open_ = true;
      listen_only_ = line[0] == 'L';
      return {kOk, std::nullopt};
    case 'C':
      if (!open_) return {kRefused, std::nullopt};
      // The bit rate stays, so the channel can be opened again without setting it; listen_only_ is
      // set anew by the next O or L.
      open_ = false;
      return {kOk, std::nullopt};
    case 't':
    case 'T':
    case 'r':
    case 'R': return Transmit(line);
    case 'V': return {"V1013\r", std::nullopt};
    case 'v': return {"v0100\r", std::nullopt};
    case 'N': return {"NVB01\r", std::nullopt};
    case 'F': return {open_ ? "F00\r" : kRefused, std::nullopt};
    case 'Z':
      if (line.size() != 2 || (line[1] != '0' && line[1] != '1')) return {kRefused, std::nullopt};
      timestamps_ = line[1] == '1';
      return {kOk, std::nullopt};
    case 'M':
    case 'm': return {line.size() == 9 && Hex(line, 1, 8) ? kOk : kRefused, std::nullopt};  // accepted, not applied
    default: return {kRefused, std::nullopt};
  }
}

std::string Slcan::Format(const chip::CanFrame& frame, std::uint64_t now_ms) const {
  std::string out;
  const char kind = frame.extended ? (frame.remote ? 'R' : 'T') : (frame.remote ? 'r' : 't');
  out += frame.extended ? fmt::format("{}{:08X}{:X}", kind, frame.id, frame.dlc & 0xFu)
                        : fmt::format("{}{:03X}{:X}", kind, frame.id, frame.dlc & 0xFu);
  for (unsigned i = 0; i < frame.DataBytes(); ++i) out += fmt::format("{:02X}", frame.data[i]);
  // The largest count, 59999, is EA5F, so four digits are enough.
  if (timestamps_) out += fmt::format("{:04X}", now_ms % 60000u);
  return out + "\r";
}

}  // namespace vboard
