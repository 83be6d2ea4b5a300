// RCC: clock tree, peripheral clock gates and reset pulses.
#pragma once

#include <cstdint>
#include <functional>

#include "Chip/clock.h"
#include "Chip/register_file.h"

namespace chip {

class Rcc : public RegisterFile<16> {
 public:
  enum class Gate { kAlways, kGpioA, kGpioB, kGpioC, kGpioF, kUsart2, kCan, kSyscfg, kPwr };

  explicit Rcc(Clock& clock) : clock_(clock) {}

  bool Enabled(Gate) const { return true; }
  std::uint32_t HclkHz() const { return clock_.Hz(); }
  std::uint32_t PclkHz() const { return clock_.Hz(); }

  // Called with the gate of every block whose reset bit is pulsed.
  std::function<void(Gate)> on_reset_pulse;

 private:
  Clock& clock_;
};

}  // namespace chip
