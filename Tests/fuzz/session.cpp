#include "Tests/fuzz/session.h"

#include <cstdio>
#include <cstdlib>

#include "Boards/Nucleo-F091RC/Model/board_model.h"
#include "MemoryMap/memory_map.h"
#include "Tests/support/chip_fixture.h"
#include "Tests/support/user_program.h"
#include "boot.h"

namespace kvr::fuzz {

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
    if (leave_ != nullptr) std::longjmp(*leave_, 1);
  };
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
  firmware_->Restore();
  started_ = false;
  host_shim::Install(&mcu_, &core_);
}

void Session::CheckFlash() {
  if (!mcu_.flash_interface().TouchedOnlyInside(USER_AREA_BASE, USER_AREA_BASE + USER_AREA_SIZE - 1))
    Finding("flash outside the user area changed");
}

std::vector<std::uint8_t> Line(chip::Chip& mcu) {
  auto& usart = mcu.usart2();
  while (!usart.TransmitterIdle()) mcu.clock().AdvanceToPs(usart.NextEventPs());
  std::vector<std::uint8_t> out;
  for (const auto& b : usart.TakeTransmitted()) out.push_back(b.value);
  return out;
}

}  // namespace kvr::fuzz
