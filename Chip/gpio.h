// One GPIO port.
#pragma once

#include "Chip/register_file.h"

namespace chip {

class GpioPort : public RegisterFile<11> {};

}  // namespace chip
