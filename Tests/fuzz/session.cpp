// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
#include "Tests/fuzz/session.h"

#include <cstdio>
#include <cstdlib>

#include "Boards/Nucleo-F091RC/Model/board_model.h"
#include "MemoryMap/memory_map.h"
#include "Tests/support/chip_fixture.h"
#include "Tests/support/user_program.h"
#include "boot.h"

namespace kvr::fuzz {

// The leading 0x08 counts the eight response bytes after it; Line returns raw line bytes, so
// comparisons need it.
const std::vector<std::uint8_t> kConnectFrame = {0x08, 0xFF, 0x10, 0x00, 0x40, 0x40, 0x00, 0x01, 0x01};

void Finding(const char* what) {
  std::fprintf(stderr, "fuzz finding: %s\n", what);
  std::abort();
}

Session::Session() {
  board::Mount(mcu_);
  // Polling loops wait for the model's next event instead of turning through it.
  mcu_.skip_polls = true;
  core_.on_program_entry = [this](std::uint32_t) {
    started_ = true;
    // Outside Call, leave_ is null: the entry is only recorded and control returns to the
    // firmware.
    if (leave_ != nullptr) std::longjmp(*leave_, 1);
  };
  mcu_.usart2().on_transmit = [this](const chip::Usart::LineByte& b) { sent_.push_back(b.value); };
  // The shim must point at this chip before BootInit, the first firmware code to run here.
  host_shim::Install(&mcu_, &core_);
  test::BringUpClocks(mcu_);
  test::FlashValidUserProgram(mcu_);  // something to read back, erase and start
  BootInit();
}

void Session::Save() {
  saved_ = mcu_;
  firmware_.emplace();
}

void Session::Restore() {
  mcu_ = saved_;
  // Needs an earlier Save: until then the optional holds no snapshot.
  firmware_->Restore();
  started_ = false;
  sent_.clear();
  host_shim::Install(&mcu_, &core_);
}

void Session::CheckFlash() {
  if (!mcu_.flash_interface().TouchedOnlyInside(USER_AREA_BASE, USER_AREA_BASE + USER_AREA_SIZE - 1))
    Finding("flash outside the user area changed");
}

const std::vector<std::uint8_t>& Session::Line() {
  auto& usart = mcu_.usart2();
  while (!usart.TransmitterIdle()) mcu_.clock().AdvanceToPs(usart.NextEventPs());
  line_.clear();
  // Swapping after the clear hands sent_ the emptied old buffer, so both keep their capacity and
  // the previous result is gone.
  line_.swap(sent_);
  return line_;
}

}  // namespace kvr::fuzz
