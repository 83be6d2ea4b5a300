// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// The host build's side of the register shim (mmio.h): the chip model that the firmware's register
// and memory accesses reach, and the part of the core that the shim's core operations act on.
#ifndef KVR_HOST_SHIM_H
#define KVR_HOST_SHIM_H

#include <cstdint>
#include <functional>

#include "Chip/chip.h"

namespace host_shim {

// The core as the firmware sees it through the shim on the host, which runs no ARM code.
struct Core {
  bool primask = false;  // set by CoreIrqDisable, cleared by CoreIrqEnable
  // Called by CoreIrqEnable once PRIMASK is clear: the moment a pending exception would be taken.
  std::function<void()> on_irq_enable;
  // CoreCallProgram enters nothing: it calls this, with the chip in the state the program would be
  // entered in, and returns as a program that returned would.
  std::function<void(std::uint32_t entry)> on_program_entry;
};

// The chip and core that the firmware's accesses go to from now on; nullptr for none.
void Install(chip::Chip* chip, Core* core);
chip::Chip& CurrentChip();
Core& CurrentCore();

}  // namespace host_shim

#endif
