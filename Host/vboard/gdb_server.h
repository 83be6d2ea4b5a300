// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// A GDB remote serial protocol server on 127.0.0.1: one debugger at a time halts, steps and resumes
// the core, reads and writes its registers and memory, and sets breakpoints. The board owns the
// run; this side turns packets into requests and tells the board what the debugger wants.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Chip/chip.h"
#include "Host/vboard/emulator.h"

namespace vboard {

class GdbServer {
 public:
  // kAttach: a debugger came and finds the core halted; kHalt: Ctrl-C.
  enum class Want { kNothing, kAttach, kHalt, kContinue, kStep };

  // Throws std::runtime_error when the port cannot be had.
  GdbServer(unsigned port, Emulator& emu, chip::Chip& mcu);
  ~GdbServer();
  GdbServer(const GdbServer&) = delete;
  GdbServer& operator=(const GdbServer&) = delete;

  unsigned port() const { return port_; }
  std::vector<int> fds() const;
  bool attached() const { return client_ >= 0; }
  // Serves what has come from the debugger; returns what it asks the core to do.
  Want Poll();
  // The core has stopped (breakpoint, step done, interrupt, fault): tell the debugger.
  void Stopped(int signal);
  void Stopped(const Emulator::DebugStop& why);
  // monitor commands: the board does them ("reset", "power-cycle") and says whether it knew them.
  std::function<bool(const std::string&)> on_monitor;

 private:
  void Accept();
  void Drop();
  void Handle(const std::string& packet);
  void Send(const std::string& payload);
  std::string ReadRegisters();
  std::optional<std::uint32_t> Register(unsigned n);
  bool SetRegister(unsigned n, std::uint32_t value);
  std::string ReadMemory(std::uint32_t addr, std::uint32_t len);
  bool WriteMemory(std::uint32_t addr, const std::vector<std::uint8_t>& bytes);

  Emulator& emu_;
  chip::Chip& mcu_;
  int listen_fd_ = -1, client_ = -1;
  unsigned port_ = 0;
  std::string in_;
  Want want_ = Want::kNothing;
  bool no_ack_ = false;
};

}  // namespace vboard
