// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
#include "Host/cli/trace.h"

#include <fmt/core.h>

#include <string_view>

#include "Host/kavrion/xcp.h"

namespace kavrion::cli {

namespace {

std::uint32_t Le32(std::span<const std::uint8_t> b, std::size_t at) {
  if (b.size() < at + 4) return 0;
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

// A text as C would write it, so that line ends and control bytes stay on the trace's line.
std::string Quoted(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c == '"' || c == '\\') out += std::string("\\") + c;
    else if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F)
      out += fmt::format("\\x{:02X}", static_cast<unsigned char>(c));
    else out += c;
  }
  return out + "\"";
}

}  // namespace

TraceLine TraceWords::Describe(const char* direction, std::span<const std::uint8_t> bytes, bool carries_text) {
  const std::string_view dir(direction);
  if (dir == "->") return {Request(bytes)};
  if (dir == "<-") return Answer(bytes, carries_text);
  if (dir == "app")
    return {"not an answer: the bootloader started the application, which says " +
                Quoted({reinterpret_cast<const char*>(bytes.data()), bytes.size()}),
            false};
  advance_ = 0;
  return {command_ == xcp::kProgramReset ? "no answer: the bootloader started the application" : "no answer"};
}

std::string TraceWords::Request(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return "";
  command_ = bytes[0];
  advance_ = 0;
  std::string name = xcp::CommandName(command_);
  const auto at = [this](std::uint32_t n) {
    return mta_ ? fmt::format("{} B at 0x{:08X}", n, *mta_) : fmt::format("{} B", n);
  };
  switch (command_) {
    case xcp::kSetMta: mta_ = Le32(bytes, 4); return fmt::format("{} 0x{:08X}", name, *mta_);
    case xcp::kShortUpload:
      return fmt::format("{} {} B at 0x{:08X}", name, bytes.size() > 1 ? bytes[1] : 0, Le32(bytes, 4));
    case xcp::kUpload: advance_ = bytes.size() > 1 ? bytes[1] : 0; return fmt::format("{} {}", name, at(advance_));
    case xcp::kBuildChecksum:  // both carry the size in their last four bytes
    case xcp::kProgramClear: return fmt::format("{} {}", name, at(Le32(bytes, 4)));
    case xcp::kProgram:
      advance_ = bytes.size() > 1 ? bytes[1] : 0;
      return advance_ == 0 ? name + " 0 B: the end of the sequence" : fmt::format("{} {}", name, at(advance_));
    case xcp::kProgramMax:
      advance_ = static_cast<std::uint32_t>(bytes.size() - 1);
      return fmt::format("{} {}", name, at(advance_));
    default: return name;
  }
}

TraceLine TraceWords::Answer(std::span<const std::uint8_t> bytes, bool carries_text) {
  const bool positive = !bytes.empty() && bytes[0] == xcp::kPositive;
  const bool negative = bytes.size() >= 2 && bytes[0] == xcp::kNegative;
  // After PROGRAM_RESET an answer comes only when the start is declined; what comes instead on a
  // serial link is the application talking, its first byte taken for a frame's length.
  if (command_ == xcp::kProgramReset && !positive && !negative && carries_text) {
    std::string text(1, static_cast<char>(bytes.size()));
    text.append(bytes.begin(), bytes.end());
    return {"not an answer: the bootloader started the application, which says " + Quoted(text), false};
  }
  if (negative) {
    advance_ = 0;
    if (xcp::IsSynchAnswer(bytes)) return {"in step (SYNCH's answer)"};
    // The code's name alone keeps the column; the error's message tells the rest.
    const std::string text = xcp::ErrorText(bytes[1]);
    const std::size_t open = text.rfind('(');
    return {"refused: " +
            (open != std::string::npos && text.back() == ')' ? text.substr(open + 1, text.size() - open - 2) : text)};
  }
  if (!positive) return {"not an XCP answer"};
  if (mta_) *mta_ += advance_;
  advance_ = 0;
  if (command_ == xcp::kBuildChecksum && bytes.size() >= 8) return {fmt::format("ok, checksum 0x{:02X}", bytes[4])};
  return {"ok"};
}

}  // namespace kavrion::cli
