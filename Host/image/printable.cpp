// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
#include "Host/image/printable.h"

#include <fmt/core.h>

namespace kavrion::image {

// Tests the limit on the output's length before each byte, so a last \xNN may overrun it by three
// characters before the dots.
std::string Printable(std::string_view text, std::size_t limit) {
  std::string out;
  for (const char c : text) {
    if (out.size() >= limit) return out + "...";
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7F) out += c;
    else out += fmt::format("\\x{:02X}", byte);
  }
  return out;
}

}  // namespace kavrion::image
