// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
#include "Host/vboard/trace.h"

#include <algorithm>
#include <stdexcept>

#include <fmt/core.h>

#include "Host/vboard/registers.h"

namespace vboard {

// Reads the comma-separated block names of a trace filter and words a register access as text.
// Parse turns the filter on even for an empty list, which adds no names, and throws at the first
// unknown name.
TraceFilter TraceFilter::Parse(const std::string& list) {
  TraceFilter f;
  f.on_ = true;
  const auto known = BlockNames();
  // The <= gives a trailing comma one more round, with an empty name looked up like the others.
  for (std::size_t at = 0; at <= list.size() && !list.empty();) {
    const std::size_t comma = std::min(list.find(',', at), list.size());
    const std::string name = list.substr(at, comma - at);
    if (std::find(known.begin(), known.end(), name) == known.end()) {
      std::string names;
      for (const auto& n : known) names += (names.empty() ? "" : ",") + n;
      throw std::invalid_argument(fmt::format("--trace: no block '{}'; the blocks are {}", name, names));
    }
    f.blocks_.insert(name);
    at = comma + 1;
  }
  return f;
}

std::string DescribeAccess(std::uint32_t addr, std::uint32_t value, unsigned size, bool write) {
  // Two hex digits per byte: 0x1F with size 2 prints as 0x001F.
  return fmt::format("{} {} 0x{:0{}X}", write ? "write" : "read ", RegisterName(addr), value, size * 2);
}

}  // namespace vboard
