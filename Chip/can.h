// bxCAN controller.
#pragma once

#include "Chip/clock.h"
#include "Chip/register_file.h"

namespace chip {

class Rcc;

class BxCan : public RegisterFile<256> {
 public:
  BxCan(Clock& clock, Rcc& rcc) : clock_(clock), rcc_(rcc) {}

 private:
  Clock& clock_;
  Rcc& rcc_;
};

}  // namespace chip
