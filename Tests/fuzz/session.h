// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// What the bootloader's fuzz targets share: a booted chip with a user program in flash, saved once
// with the firmware's variables so that every input starts from a copy of it instead of a chip
// built and brought up anew, and the checks that hold after every input.
#pragma once

#include <csetjmp>
#include <cstdint>
#include <optional>
#include <vector>

#include "Chip/chip.h"
#include "Platform/STM32F0/host/host_shim.h"
#include "Tests/support/firmware_state.h"

namespace kvr::fuzz {

// The frame a CONNECT gets on the serial link: the length byte, then the response.
extern const std::vector<std::uint8_t> kConnectFrame;

// Reports a finding on stderr and aborts, for libFuzzer to keep the input.
[[noreturn]] void Finding(const char* what);

class Session {
 public:
  // Mounts the board, brings the clocks up, places a user program and runs BootInit.
  Session();

  // Saves the chip and the firmware's variables as they stand; Restore puts them back.
  void Save();
  void Restore();

  chip::Chip& mcu() { return mcu_; }
  // Whether the bootloader has started the user program since the last Restore.
  bool started() const { return started_; }

  // Calls into the firmware. A user program that the call starts takes the core for good, as on
  // the chip: the call is left where it stands (the firmware's frames hold nothing to destroy),
  // instead of going on as after a program that returned, with its clocks and timer stopped.
  template <typename Step>
  void Call(Step step) {
    std::jmp_buf leave;
    if (setjmp(leave) == 0) {
      leave_ = &leave;
      step();
    }
    leave_ = nullptr;
  }

  // The checks after an input: nothing outside the user area programmed or erased, no program
  // started there, no bus fault of the model (those abort on the spot).
  void CheckFlash();

  // What the bootloader has sent on the serial line since the last call, once its last byte has
  // left; valid until the next call. The session keeps the bytes in buffers of its own whose room
  // stays from input to input, which spares the allocations that a fresh record of each would cost.
  const std::vector<std::uint8_t>& Line();

 private:
  chip::Chip mcu_, saved_;
  host_shim::Core core_;
  bool started_ = false;
  std::jmp_buf* leave_ = nullptr;
  std::optional<test::FirmwareSnapshot> firmware_;
  std::vector<std::uint8_t> sent_, line_;
};

// The session a target's inputs start in, set up on first use: a fresh Session, then `open`, which
// connects a host and says whether the answer came, then Save.
template <typename Open>
Session& SavedSession(Open open) {
  static Session session;
  static const bool saved = [&] {
    if (!open(session)) Finding("the session does not open");
    session.Save();
    return true;
  }();
  (void)saved;
  return session;
}

}  // namespace kvr::fuzz
