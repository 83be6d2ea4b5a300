// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// The RS232 transport against the USART model: set-up over the board's 115200 baud port, the
// receive state machine one byte per call with its frame limit, and the paced transmit.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <utility>
#include <vector>

#include "Tests/support/chip_fixture.h"
#include "Tests/support/serial_host.h"
#include "Tests/support/fake_hooks.h"
#include "boot.h"
#include "rs232.h"
#include "usart_ll.h"

extern kvr_int32u millisecond_counter;

namespace {

using kvr::test::Hooks;
using Bytes = std::vector<kvr_int8u>;

constexpr std::uint64_t kCharPs = 173'541'666;  // 10 bits of BRR 833 at 48 MHz

class Rs232 : public kvr::test::BoardTest {
 protected:
  Rs232() {
    TimerInit();
    // Where the board's bring-up leaves USART2: running at 115200 baud.
    const LL_USART_InitTypeDef board = {115200,
                                        LL_USART_DATAWIDTH_8B,
                                        LL_USART_STOPBITS_1,
                                        LL_USART_PARITY_NONE,
                                        LL_USART_DIRECTION_TX_RX,
                                        LL_USART_HWCONTROL_NONE,
                                        LL_USART_OVERSAMPLING_16};
    LL_USART_Init(USART2, &board);
    LL_USART_Enable(USART2);
    Rs232Init();
    packet.fill(0xEE);
  }
  // One byte on the line, waiting in RDR when this returns.
  void Arrive(kvr_int8u byte) {
    mcu.usart2().HostSend({&byte, 1});
    mcu.clock().AdvanceToPs(mcu.usart2().HostLineFreeAtPs());
  }
  kvr_bool Receive() { return Rs232ReceivePacket(packet.data(), &len); }
  // Moves the millisecond count on by exactly n: n SysTick wraps, each counted by one poll.
  void Tick(unsigned n) {
    for (unsigned i = 0; i < n; i++) {
      mcu.clock().Advance(mcu.systick().NextZeroCycle() - mcu.clock().Cycles());
      TimerUpdate();
    }
  }
  Bytes Sent() {
    // Until the line is quiet; a byte that can never leave (TE clear) ends the wait as well.
    while (!mcu.usart2().TransmitterIdle() && mcu.usart2().NextEventPs() != UINT64_MAX) {
      mcu.clock().AdvanceToPs(mcu.usart2().NextEventPs());
    }
    Bytes out;
    times.clear();
    for (const auto& b : mcu.usart2().TakeTransmitted()) {
      EXPECT_FALSE(b.framing_error);
      out.push_back(b.value);
      times.push_back(b.at_ps);
    }
    return out;
  }

  std::array<kvr_int8u, BOOT_COM_RX_MAX_DATA + 1> packet{};  // one guard byte past the 64
  kvr_int8u len = 0xEE;
  std::vector<std::uint64_t> times;
};

TEST_F(Rs232, InitReprogramsThePortTheBoardLeftRunning) {
  EXPECT_EQ(mcu.Peek((USART2 + USART_BRR).addr), 833u);
  EXPECT_EQ(mcu.Peek((USART2 + USART_CR1).addr), USART_CR1_UE | USART_CR1_TE | USART_CR1_RE) << "8N1, no interrupt";
  EXPECT_EQ(mcu.Peek((USART2 + USART_CR3).addr), USART_CR3_OVRDIS) << "no overrun detection";
}

// An XCP host whose time-out runs out while the bootloader erases sends SYNCH, and again: those bytes
// arrive while nobody reads the USART. An overrun must not cost the host its link.
TEST_F(Rs232, HostThatSendsSynchDuringALongEraseKeepsItsLink) {
  BootInit();
  kvr::test::SerialHost host(mcu);
  ASSERT_EQ(host.Transact(Bytes{0xFF, 0x00}), (Bytes{0xFF, 0x10, 0x00, 0x40, 0x40, 0x00, 0x01, 0x01}));
  ASSERT_EQ(host.Transact(Bytes{0xD2}).value_or(Bytes{}).at(0), 0xFF) << "PROGRAM_START";
  ASSERT_EQ(host.Transact(Bytes{0xF6, 0, 0, 0, 0x00, 0x28, 0x00, 0x08}), Bytes{0xFF}) << "SET_MTA 0x08002800";
  host.SendFrame(Bytes{0xD1, 0, 0, 0, 0x00, 0x40, 0x00, 0x00});  // PROGRAM_CLEAR 16 KB: 8 pages, 320 ms
  const std::uint64_t sent = mcu.usart2().HostLineFreeAtPs(), ch = mcu.usart2().LineCharPs();
  for (const std::uint64_t ms : {50u, 100u}) {
    mcu.usart2().HostSendAt(sent + ms * 1'000'000'000ull, 0x01);
    mcu.usart2().HostSendAt(sent + ms * 1'000'000'000ull + ch, 0xFC);
  }
  EXPECT_EQ(host.Collect(1, 1000), std::vector<Bytes>{Bytes{0xFF}}) << "PROGRAM_CLEAR";
  ASSERT_GT(mcu.clock().NowPs(), sent + 100 * 1'000'000'000ull) << "the SYNCHs came during the erase";
  EXPECT_EQ(host.Transact(Bytes{0xFC}), (Bytes{0xFE, 0x00})) << "SYNCH after the erase";
  EXPECT_EQ(host.Transact(Bytes{0xFD}), (Bytes{0xFF, 0x00, 0x00, 0x00, 0x00, 0x00})) << "GET_STATUS";
}

TEST_F(Rs232, ReceivesOneBytePerCallAndDropsBadLengthBytes) {
  struct Case {
    const char* name;
    Bytes line, packet;
  };
  Bytes full;
  for (int i = 1; i <= 64; i++) full.push_back(static_cast<kvr_int8u>(i));
  Bytes full_frame = {64};
  full_frame.insert(full_frame.end(), full.begin(), full.end());
  const Case cases[] = {
      {"two bytes", {0x02, 0xAA, 0xBB}, {0xAA, 0xBB}},
      {"length 0 dropped", {0x00, 0x01, 0xCC}, {0xCC}},
      {"length 65 dropped", {0x41, 0x01, 0xCC}, {0xCC}},
      {"length 255 dropped", {0xFF, 0x01, 0xCC}, {0xCC}},
      {"64 bytes", full_frame, full},
  };
  for (const Case& c : cases) {
    packet.fill(0xEE);
    len = 0xEE;
    for (std::size_t i = 0; i + 1 < c.line.size(); i++) {
      Arrive(c.line[i]);
      ASSERT_EQ(Receive(), KVR_FALSE) << c.name << ", byte " << i;
    }
    EXPECT_EQ(packet[0], 0xEE) << c.name << ": nothing delivered before the frame is complete";
    EXPECT_EQ(len, 0xEE) << c.name;
    Arrive(c.line.back());
    ASSERT_EQ(Receive(), KVR_TRUE) << c.name;
    ASSERT_EQ(len, c.packet.size()) << c.name;
    EXPECT_EQ(Bytes(packet.begin(), packet.begin() + len), c.packet) << c.name;
    EXPECT_EQ(packet[len], 0xEE) << c.name << ": guard after the packet";
  }
}

TEST_F(Rs232, FrameLimitCountsFromTheLengthByteOnCallsWithoutAByte) {
  struct Case {
    kvr_int32u start;
    unsigned ms;
    bool kept;
  };
  // Also for a frame begun in the last 100 ms before the millisecond count wraps.
  for (const Case c :
       {Case{0, 100, true}, Case{0, 101, false}, Case{0xFFFFFFC0u, 100, true}, Case{0xFFFFFFC0u, 101, false}}) {
    millisecond_counter = c.start;
    Arrive(0x01);
    ASSERT_EQ(Receive(), KVR_FALSE);
    Tick(1);
    EXPECT_EQ(Receive(), KVR_FALSE) << "no byte at " << c.start << " + 1";
    Tick(c.ms - 1);
    EXPECT_EQ(Receive(), KVR_FALSE) << "no byte at " << c.start << " + " << c.ms;
    Arrive(0x5A);
    EXPECT_EQ(Receive(), c.kept ? KVR_TRUE : KVR_FALSE) << "completing byte at " << c.start << " + " << c.ms;
  }
}

TEST_F(Rs232, LateByteCompletesTheFrameWhenNoEmptyCallCameAfterTheLimit) {
  Arrive(0x01);
  ASSERT_EQ(Receive(), KVR_FALSE);
  Tick(150);
  Arrive(0x5A);
  ASSERT_EQ(Receive(), KVR_TRUE);
  EXPECT_EQ(len, 1);
  EXPECT_EQ(packet[0], 0x5A);
}

// Also within 10 ms of the millisecond count's wrap, where a byte's wait must not end at once.
TEST_F(Rs232, TransmitSendsTheLengthByteThenTheDataBackToBack) {
  Sent();  // the idle frame after the set-up
  for (const auto& [start, n] : {std::pair<kvr_int32u, kvr_int8u>{0, 0}, {0, 3}, {0, 64}, {0xFFFFFFFAu, 6}}) {
    millisecond_counter = start;
    Bytes data;
    for (kvr_int8u i = 0; i < n; i++) data.push_back(static_cast<kvr_int8u>(0xA0 + i));
    Rs232TransmitPacket(data.data(), n);
    Bytes expected = {n};
    expected.insert(expected.end(), data.begin(), data.end());
    EXPECT_EQ(Sent(), expected) << "length " << int{n} << " from " << start;
    for (std::size_t i = 1; i < times.size(); i++) {
      EXPECT_EQ(times[i] - times[i - 1], kCharPs) << "length " << int{n} << " from " << start << ", byte " << i;
    }
  }
}

TEST_F(Rs232, ByteWithoutTxeGivesUpAfterItsTenMilliseconds) {
  MmioClearBits32(USART2 + USART_CR1, USART_CR1_TE);  // TDR then never empties
  kvr_int8u data[2] = {0x11, 0x22};
  for (const kvr_int32u from : {0u, 0xFFFFFFF0u}) {  // and across the wrap of the count
    millisecond_counter = from;
    const kvr_int32u start = TimerGet();
    Rs232TransmitPacket(data, 2);
    EXPECT_EQ(TimerGet() - start, 33u) << "from " << from << ": each of the 3 bytes leaves its wait at the "
                                       << "first count past 10 ms";
  }
  EXPECT_TRUE(Sent().empty());
}

TEST_F(Rs232, TransmitAboveSixtyFourBytesFailsTheAssertionAndSendsNothing) {
  EXPECT_EXIT(
      {
        Sent();
        Hooks().on_cop_service = [this] {
          if (Hooks().cop_service_calls == 1000) _exit(mcu.usart2().TransmitterIdle() && Sent().empty() ? 42 : 3);
        };
        kvr_int8u data[65] = {};
        Rs232TransmitPacket(data, 65);
        _exit(1);
      },
      ::testing::ExitedWithCode(42), "");
}

}  // namespace
