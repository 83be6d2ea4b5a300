// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// One memory-mapped block of the chip model.
#pragma once

#include <cstdint>

namespace chip {

class Peripheral {
 public:
  virtual ~Peripheral() = default;
  // offset is from the block's base; size is 1, 2 or 4 and the access is aligned to it.
  virtual std::uint32_t Read(std::uint32_t offset, unsigned size) = 0;
  virtual void Write(std::uint32_t offset, std::uint32_t value, unsigned size) = 0;
  // A read for tests and traces: same value, no side effect (no flag cleared, no FIFO popped).
  virtual std::uint32_t Peek(std::uint32_t offset, unsigned size) = 0;
  // Power-on reset (and the RCC reset pulse where the block has one).
  virtual void Reset() = 0;
  // Brings time-driven state up to the clock's present; called by Chip::Sync.
  virtual void Sync() {}
  // The next time the block's registers change by themselves, without a bus access (a byte arrives,
  // an operation ends, a counter wraps), in picoseconds; UINT64_MAX: never. A block that cannot
  // tell answers 0: it may change at any moment.
  virtual std::uint64_t NextEventPs() const { return 0; }
};

// Helpers for 32-bit register files accessed with narrower widths.
inline std::uint32_t NarrowRead(std::uint32_t reg, std::uint32_t offset, unsigned size) {
  const unsigned shift = (offset & 3u) * 8u;
  const std::uint32_t mask = size == 4 ? 0xFFFFFFFFu : ((1u << (size * 8u)) - 1u);
  return (reg >> shift) & mask;
}
inline std::uint32_t WidenWrite(std::uint32_t old, std::uint32_t offset, std::uint32_t value, unsigned size) {
  if (size == 4) return value;
  const unsigned shift = (offset & 3u) * 8u;
  const std::uint32_t mask = ((1u << (size * 8u)) - 1u) << shift;
  return (old & ~mask) | ((value << shift) & mask);
}

}  // namespace chip
