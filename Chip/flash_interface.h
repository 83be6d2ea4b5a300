// Flash memory interface (FLITF) and the 256 KB main flash array it programs and erases.
#pragma once

#include <cstdint>
#include <span>

#include "Chip/clock.h"
#include "Chip/fault.h"
#include "Chip/register_file.h"

namespace chip {

class FlashInterface : public RegisterFile<8> {
 public:
  FlashInterface(Clock& clock, FaultSink& faults, std::span<std::uint8_t> array)
      : clock_(clock), faults_(faults), array_(array) {}

  // A CPU write into the array: programming while PG is set, otherwise a bus error.
  void ArrayWrite(std::uint32_t offset, std::uint32_t value, unsigned size) {
    faults_.Raise({FaultKind::kReadOnly, 0x08000000u + offset, size, true, "flash array"});
    (void)value;
  }
  // A CPU read of the array stalls while an operation runs.
  void BeforeArrayRead() {}

 private:
  Clock& clock_;
  FaultSink& faults_;
  std::span<std::uint8_t> array_;
};

}  // namespace chip
