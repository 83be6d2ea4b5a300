// Fuzz target: arbitrary command packets to the XCP slave, the chip model underneath. After every
// input, nothing outside the user program area may have been programmed or erased, and a CONNECT
// must still be answered. A bus fault of the model aborts, and so does any sanitizer finding.
//
// Input: packets one after another, each a length byte (taken modulo 64, plus 1) and that many
// bytes (missing ones read as 0). The harness connects first, so that inputs start in a session.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Chip/chip.h"
#include "Tests/support/chip_fixture.h"
#include "Tests/support/user_program.h"
#include "boot.h"
#include "MemoryMap/memory_map.h"

namespace {

constexpr std::uint32_t kUser = USER_AREA_BASE, kUserEnd = USER_AREA_BASE + USER_AREA_SIZE - 1;
constexpr std::size_t kMaxCto = 64;
const std::vector<std::uint8_t> kConnectFrame = {0x08, 0xFF, 0x10, 0x00, 0x40, 0x40, 0x00, 0x01, 0x01};

[[noreturn]] void Finding(const char* what) {
  std::fprintf(stderr, "xcp_fuzz: %s\n", what);
  std::abort();
}

// What the bootloader sent, once the last byte has left the line.
std::vector<std::uint8_t> Line(chip::Chip& mcu) {
  auto& usart = mcu.usart2();
  while (!usart.TransmitterIdle()) mcu.clock().AdvanceToPs(usart.NextEventPs());
  std::vector<std::uint8_t> out;
  for (const auto& b : usart.TakeTransmitted()) out.push_back(b.value);
  return out;
}

// A packet of len bytes, the first `have` of them given, in a buffer of the dispatcher's size, as
// the links hand it over.
void Deliver(const std::uint8_t* bytes, std::size_t have, std::size_t len) {
  std::uint8_t packet[kMaxCto] = {};
  std::memcpy(packet, bytes, have);
  XcpPacketReceived(packet, static_cast<kvr_int8u>(len));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  chip::Chip mcu;
  // A bus access stands for a whole turn of a polling loop: fewer turns while the line sends.
  mcu.access_cycles = 256;
  board::Mount(mcu);
  bool started = false;
  host_shim::Core core;
  core.on_program_entry = [&started](std::uint32_t) { started = true; };
  host_shim::Install(&mcu, &core);
  kvr::test::BringUpClocks(mcu);
  kvr::test::FlashValidUserProgram(mcu);  // something to read back, erase and start
  BootInit();
  const std::uint8_t connect[] = {0xFF, 0x00};
  Deliver(connect, sizeof connect, sizeof connect);

  std::size_t at = 0;
  // A started user program ends the bootloader's part.
  while (at < size && !started) {
    const std::size_t len = data[at++] % kMaxCto + 1;
    const std::size_t have = len < size - at ? len : size - at;
    Deliver(data + at, have, len);
    at += have;
  }

  if (!mcu.flash_interface().TouchedOnlyInside(kUser, kUserEnd)) Finding("flash outside the user area changed");
  if (!started) {
    Line(mcu);
    Deliver(connect, sizeof connect, sizeof connect);
    if (Line(mcu) != kConnectFrame) Finding("CONNECT is no longer answered");
  }
  host_shim::Install(nullptr, nullptr);
  return 0;
}
