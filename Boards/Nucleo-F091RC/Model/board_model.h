// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// The Nucleo-F091RC around the chip, as the chip model needs it: what the board feeds into the
// chip's clock input and ties to its pins. Shared by the virtual board and the host tests.
#pragma once

#include <cstdint>

#include "Chip/chip.h"

namespace board {

// The ST-LINK's 8 MHz clock output on the HSE input, through the default solder bridges.
inline constexpr std::uint32_t kHseInputHz = 8'000'000;
// Status LED LD2 on PA5, lit when high.
inline constexpr char kLedPort = 'A';
inline constexpr unsigned kLedPin = 5;
// User button B1 on PC13: a resistor holds the pin high, a press takes it low.
inline constexpr char kButtonPort = 'C';
inline constexpr unsigned kButtonPin = 13;

// Puts the chip on the board: the clock on its HSE input and the pull-up on the button's pin.
void Mount(chip::Chip& mcu);

}  // namespace board
