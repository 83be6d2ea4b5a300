// USART (v2 block of the STM32F0), as USART2.
#pragma once

#include "Chip/clock.h"
#include "Chip/register_file.h"

namespace chip {

class Rcc;

class Usart : public RegisterFile<12> {
 public:
  Usart(Clock& clock, Rcc& rcc) : clock_(clock), rcc_(rcc) {}

 private:
  Clock& clock_;
  Rcc& rcc_;
};

}  // namespace chip
