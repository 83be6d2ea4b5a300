// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
#include "Boards/Nucleo-F091RC/Model/board_model.h"

namespace board {

void Mount(chip::Chip& mcu) {
  mcu.rcc().hse_input_hz = kHseInputHz;
  mcu.gpio(kButtonPort).SetExternalPullUps(1u << kButtonPin);
}

}  // namespace board
