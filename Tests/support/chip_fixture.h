// A fresh chip model per test, installed as the target of the firmware's register accesses.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>

#include "Chip/chip.h"

namespace kvr::test {

// Puts the chip where the board's bring-up leaves it: 48 MHz, the bootloader's peripheral clocks on.
void BringUpClocks(chip::Chip& mcu);

class ChipTest : public ::testing::Test {
 protected:
  ChipTest() { chip::Install(&mcu); }
  ~ChipTest() override { chip::Install(nullptr); }

  chip::Chip mcu;
};

// A chip after the board's clock and pin bring-up, the state BootInit expects.
class BoardTest : public ChipTest {
 protected:
  BoardTest() { BringUpClocks(mcu); }
};

}  // namespace kvr::test
