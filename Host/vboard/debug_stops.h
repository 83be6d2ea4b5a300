// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// Where a debugger wants the core to stop: breakpoints on instructions and watchpoints on SRAM.
// The emulator asks at the start of every block of translated code, so no hook of the engine is
// needed (Unicorn's code hooks, added while it runs, upset its stops at block starts).
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <vector>

namespace vboard {

class DebugStops {
 public:
  struct Watch {
    std::uint32_t addr, len;
    std::vector<std::uint8_t> last;  // the bytes when last looked at
  };
  enum class At { kRun, kStop, kRunTo };
  struct Verdict {
    At at = At::kRun;
    std::uint32_t target = 0;  // kRunTo: the breakpoint inside the block, kStop by watchpoint: its address
    bool watch = false;        // a watchpoint's bytes changed
  };

  bool empty() const { return breakpoints_.empty() && watches_.empty(); }
  void SetBreakpoint(std::uint32_t addr) { breakpoints_.insert(addr & ~1u); }
  void ClearBreakpoint(std::uint32_t addr) { breakpoints_.erase(addr & ~1u); }
  bool IsBreakpoint(std::uint32_t addr) const { return breakpoints_.count(addr & ~1u) != 0; }
  // Watchpoints on writes to SRAM (addresses from 0x20000000); false outside it.
  bool SetWatch(std::uint32_t addr, std::uint32_t len, std::span<const std::uint8_t> sram);
  void ClearWatch(std::uint32_t addr, std::uint32_t len);
  // The debugger resumes at pc: a breakpoint there lets the instruction run once.
  void ResumeAt(std::uint32_t pc) { resume_at_ = pc & ~1u; }

  // A block of size bytes at addr is about to run.
  Verdict AtBlock(std::uint32_t addr, std::uint32_t size, std::span<const std::uint8_t> sram);

 private:
  std::set<std::uint32_t> breakpoints_;
  std::vector<Watch> watches_;
  std::optional<std::uint32_t> resume_at_;
};

}  // namespace vboard
