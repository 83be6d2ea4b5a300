// A block of plain read/write registers: the stand-in for a block not modelled further.
#pragma once

#include <array>
#include <cstdint>

#include "Chip/peripheral.h"

namespace chip {

template <std::size_t Words>
class RegisterFile : public Peripheral {
 public:
  std::uint32_t Read(std::uint32_t offset, unsigned size) override { return Peek(offset, size); }
  void Write(std::uint32_t offset, std::uint32_t value, unsigned size) override {
    if (offset / 4 < Words) regs_[offset / 4] = WidenWrite(regs_[offset / 4], offset, value, size);
  }
  std::uint32_t Peek(std::uint32_t offset, unsigned size) override {
    return offset / 4 < Words ? NarrowRead(regs_[offset / 4], offset, size) : 0;
  }
  void Reset() override { regs_.fill(0); }

 private:
  std::array<std::uint32_t, Words> regs_{};
};

}  // namespace chip
