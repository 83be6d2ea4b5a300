// SYSCFG: CFGR1 MEM_MODE decides what address 0 shows.
#pragma once

#include <cstdint>

#include "Chip/register_file.h"

namespace chip {

class Syscfg : public RegisterFile<8> {
 public:
  // 0: main flash, 1: system memory, 3: SRAM.
  std::uint32_t MemMode() { return Peek(0, 4) & 3u; }
};

}  // namespace chip
