// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// A fresh chip model per test, on the board and installed as the target of the firmware's register
// accesses, with the core state the host shim keeps and the program entries it reports.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "Boards/Nucleo-F091RC/Model/board_model.h"
#include "Chip/chip.h"
#include "Platform/STM32F0/host/host_shim.h"

namespace kvr::test {

// Puts the chip where the board's bring-up leaves it: 48 MHz, the bootloader's peripheral clocks on.
void BringUpClocks(chip::Chip& mcu);

class ChipTest : public ::testing::Test {
 protected:
  ChipTest() {
    board::Mount(mcu);
    core.on_program_entry = [this](std::uint32_t entry) {
      program_entries.push_back(entry);
      if (on_program_entry) on_program_entry(entry);
    };
    host_shim::Install(&mcu, &core);
  }
  ~ChipTest() override { host_shim::Install(nullptr, nullptr); }

  chip::Chip mcu;
  host_shim::Core core;
  std::vector<std::uint32_t> program_entries;  // every CoreCallProgram, in order
  // Called at every CoreCallProgram, with the chip in the state the program is entered in.
  std::function<void(std::uint32_t entry)> on_program_entry;
};

// A chip after the board's clock and pin bring-up, the state BootInit expects.
class BoardTest : public ChipTest {
 protected:
  BoardTest() { BringUpClocks(mcu); }
};

}  // namespace kvr::test
