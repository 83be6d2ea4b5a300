// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// --trace: every access to a peripheral register and every CAN frame, by name, for the blocks the
// user asked for ("usart2,flash"; empty: all of them).
#pragma once

#include <cstdint>
#include <set>
#include <string>

namespace vboard {

class TraceFilter {
 public:
  TraceFilter() = default;
  // Throws std::invalid_argument naming the blocks that exist when one is unknown.
  static TraceFilter Parse(const std::string& list);

  bool on() const { return on_; }
  bool Wants(const std::string& block) const { return on_ && (blocks_.empty() || blocks_.count(block) != 0); }

 private:
  bool on_ = false;
  std::set<std::string> blocks_;
};

// "write usart2.TDR 0x41", "read  flash.SR 0x00000020" (as many digits as the access is wide).
std::string DescribeAccess(std::uint32_t addr, std::uint32_t value, unsigned size, bool write);

}  // namespace vboard
