// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// Every kvr_bool that the modules hand out is exactly KVR_TRUE or KVR_FALSE: callers test both ways
// (== KVR_TRUE and == KVR_FALSE), so a 2 would count as true for some and false for others.
#include <gtest/gtest.h>

#include <array>
#include <functional>

#include "Tests/support/chip_fixture.h"
#include "Tests/support/user_program.h"
#include "boot.h"
#include "can.h"
#include "rs232.h"

namespace {

// Brings up only the timer, flash and communication modules, so each test calls a module function
// directly and sees its raw return value.
class BoolResults : public kvr::test::BoardTest {
 protected:
  BoolResults() {
    TimerInit();
    NvmInit();
    ComInit();
  }
};

TEST_F(BoolResults, EveryProducerYieldsExactlyOneOrZero) {
  kvr_int8u byte = 0x5A;
  // Room for the largest packet of either link: 64 bytes on RS232, 8 on CAN.
  std::array<kvr_int8u, 64> packet{};
  kvr_int8u len = 0;
  struct Case {
    const char* what;
    // Deferred, so a row's call runs when the loop reaches it, not while the table is built.
    std::function<kvr_bool()> call;
    kvr_bool expected;
  };
  // Row order matters, since all rows share one chip and one set of module state. The CONNECT row
  // opens the session that the next row sees, and the accepted write at 0x08003000 leaves the
  // block that the first NvmDone row finishes.
  const Case cases[] = {
      {"XcpIsConnected before CONNECT", [] { return XcpIsConnected(); }, KVR_FALSE},
      {"ComIsConnected before CONNECT", [] { return ComIsConnected(); }, KVR_FALSE},
      {"XcpIsConnected after CONNECT",
       [] {
         kvr_int8u connect[2] = {0xFF, 0x00};
         XcpPacketReceived(connect, 2);
         return XcpIsConnected();
       },
       KVR_TRUE},
      {"ComIsConnected after CONNECT", [] { return ComIsConnected(); }, KVR_TRUE},
      {"Rs232ReceivePacket with nothing waiting", [&] { return Rs232ReceivePacket(packet.data(), &len); }, KVR_FALSE},
      {"CanReceivePacket with nothing waiting", [&] { return CanReceivePacket(packet.data(), &len); }, KVR_FALSE},
      {"CpuIsReadableRange in SRAM", [] { return CpuIsReadableRange(0x20000000u, 16); }, KVR_TRUE},
      {"CpuIsReadableRange in peripherals", [] { return CpuIsReadableRange(0x40004400u, 4); }, KVR_FALSE},
      {"NvmVerifyChecksum on erased flash", [] { return NvmVerifyChecksum(); }, KVR_FALSE},
      {"NvmWrite in the bootloader", [&] { return NvmWrite(0x08000000u, 1, &byte); }, KVR_FALSE},
      {"NvmWrite in the user area", [&] { return NvmWrite(0x08003000u, 1, &byte); }, KVR_TRUE},
      {"NvmErase of length 0", [] { return NvmErase(0x08003000u, 0); }, KVR_FALSE},
      {"NvmErase of one sector", [] { return NvmErase(0x08004000u, 1); }, KVR_TRUE},
      {"NvmDone with a pending block", [] { return NvmDone(); }, KVR_TRUE},
      {"NvmDone with programming failing",
       [this] {
         kvr_int8u b = 0;
         // The failure is armed after this write, so it is NvmDone that has to report it.
         NvmWrite(0x08005000u, 1, &b);
         mcu.flash_interface().FailNthProgram(1);
         return NvmDone();
       },
       KVR_FALSE},
      {"NvmVerifyChecksum on a signed program",
       [this] {
         // Must stay behind the erased-flash row, which expects the same check to fail.
         kvr::test::FlashValidUserProgram(mcu);
         return NvmVerifyChecksum();
       },
       KVR_TRUE},
  };
  // Compares exact values, so a 2 fails here even though an if would take it as true. A mismatch
  // does not stop the later rows.
  for (const Case& c : cases) EXPECT_EQ(c.call(), c.expected) << c.what;
}

}  // namespace
