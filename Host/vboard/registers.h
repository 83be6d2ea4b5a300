// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// Names of the peripheral registers for the trace: "usart2.ISR", "can.TI0R", "scb.AIRCR".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vboard {

// The block an address belongs to ("usart2", "flash", ...), or "other".
const char* BlockName(std::uint32_t addr);
// "block.REGISTER", or "block+0xOFFSET" where the register has no name here.
std::string RegisterName(std::uint32_t addr);
// Every block name a trace filter may give.
std::vector<std::string> BlockNames();

}  // namespace vboard
