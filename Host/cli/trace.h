// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// The words beside the bytes of --trace: the command a request carries, with its size and address,
// what its answer says, and the output of an application where an answer was listened for.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace kavrion::cli {

struct TraceLine {
  std::string words;
  bool frame = true;  // false: the bytes were no frame of the protocol, and words show them
};

// One per board: the address a request works at follows from SET_MTA and the requests since.
class TraceWords {
 public:
  // direction: "->" a request, "<-" a frame received, "--" no answer in time, "app" the text of a
  // started application. carries_text: the link is serial, where an application's text is read as
  // frames.
  TraceLine Describe(const char* direction, std::span<const std::uint8_t> bytes, bool carries_text);

 private:
  std::string Request(std::span<const std::uint8_t> bytes);
  TraceLine Answer(std::span<const std::uint8_t> bytes, bool carries_text);

  std::uint8_t command_ = 0;          // of the last request
  std::optional<std::uint32_t> mta_;  // where the board's memory pointer stands, when known
  std::uint32_t advance_ = 0;         // how far the last request moves it once answered
};

}  // namespace kavrion::cli
