// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// The dispatcher: limits and sending before and after ComInit, the session seen through it, and
// the whole serial path surviving bad input.
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <vector>

#include "Tests/support/chip_fixture.h"
#include "Tests/support/serial_host.h"
#include "boot.h"
#include "can_hal.h"
#include "rs232.h"
#include "usart_ll.h"

extern tXcpInfo xcpInfo;
extern kvr_int32u millisecond_counter;

namespace {

using Bytes = std::vector<std::uint8_t>;

const Bytes kConnect = {0xFF, 0x00};
const Bytes kConnectAnswer = {0xFF, 0x10, 0x00, 0x40, 0x40, 0x00, 0x01, 0x01};
const Bytes kCanConnectAnswer = {0xFF, 0x10, 0x00, 0x08, 0x08, 0x00, 0x01, 0x01};
const Bytes kStatusAnswer = {0xFF, 0x00, 0x00, 0x00, 0x00, 0x00};
constexpr std::uint64_t kCharPs = 173'541'666;  // one character at BRR 833 and 48 MHz

chip::CanFrame CanRequest(const Bytes& packet) {
  chip::CanFrame f{.id = 0x667};
  f.dlc = static_cast<std::uint8_t>(packet.size());
  std::copy(packet.begin(), packet.end(), f.data.begin());
  return f;
}

class Com : public kvr::test::BoardTest {
 protected:
  // The bootloader's CAN frames since the last call, as packets; each must go out on 0x7E1.
  std::vector<Bytes> CanAnswers() {
    std::vector<Bytes> out;
    for (const auto& sent : mcu.can().TakeSentFrames()) {
      EXPECT_EQ(sent.frame.id, 0x7E1u);
      out.emplace_back(sent.frame.data.begin(), sent.frame.data.begin() + sent.frame.DataBytes());
    }
    return out;
  }
  // Runs the loop until the bootloader has answered a CAN request, for at most 20 ms.
  std::optional<Bytes> CanAsk(kvr::test::SerialHost& host, const Bytes& packet) {
    mcu.can().InjectFrame(CanRequest(packet));
    for (int ms = 0; ms < 20; ms++) {
      host.Run(1);
      if (auto answers = CanAnswers(); !answers.empty()) return answers.front();
    }
    return std::nullopt;
  }
  Bytes LineBytes() {
    while (!mcu.usart2().TransmitterIdle() && mcu.usart2().NextEventPs() != UINT64_MAX) {
      mcu.clock().AdvanceToPs(mcu.usart2().NextEventPs());
    }
    Bytes out;
    for (const auto& b : mcu.usart2().TakeTransmitted()) out.push_back(b.value);
    return out;
  }
};

TEST_F(Com, BeforeInitNoLinkSendsButTheResponseStillCountsAsTransmitted) {
  EXPECT_EQ(ComGetActiveInterfaceMaxRxLen(), 64u);
  EXPECT_EQ(ComGetActiveInterfaceMaxTxLen(), 64u);
  Rs232Init();  // a USART able to send, had anyone asked it to
  kvr_int8u data[2] = {0xFF, 0x00};
  xcpInfo.ctoPending = 1;
  ComTransmitPacket(data, 2);
  EXPECT_EQ(xcpInfo.ctoPending, 0u);
  EXPECT_TRUE(LineBytes().empty());
}

TEST_F(Com, AfterInitResponsesLeaveOnRs232AsFrames) {
  TimerInit();
  ComInit();
  EXPECT_EQ(ComGetActiveInterfaceMaxRxLen(), BOOT_COM_RS232_RX_MAX_DATA);
  EXPECT_EQ(ComGetActiveInterfaceMaxTxLen(), BOOT_COM_RS232_TX_MAX_DATA);
  kvr_int8u data[2] = {0xFE, 0x20};
  xcpInfo.ctoPending = 1;
  ComTransmitPacket(data, 2);
  EXPECT_EQ(xcpInfo.ctoPending, 0u);
  EXPECT_EQ(LineBytes(), (Bytes{0x02, 0xFE, 0x20}));
}

// The hand-over resets both controllers right after ComFree: the answer still on its way must be out
// by then, and a link that cannot send must not hold the start up for more than its bound, also when
// the millisecond count wraps during the wait.
TEST_F(Com, FreeReturnsOnceTheLinksHaveSentEverythingOrAfterTheirBound) {
  struct Case {
    const char* name;
    bool serial_stuck, can_pending;
    kvr_int32u min_ms, max_ms;
  };
  const Case cases[] = {
      {"an answer in the shift register", false, false, 0, 1},
      {"a transmitter that never empties", true, false, 11, 12},
      {"a CAN frame nobody acknowledges", false, true, 11, 12},
  };
  for (const Case& c : cases) {
    for (const kvr_int32u from : {0u, 0xFFFFFFFFu, 0xFFFFFFFEu}) {
      SCOPED_TRACE(testing::Message() << c.name << ", from " << from);
      TimerInit();
      ComInit();
      LineBytes();
      kvr_int8u answer[1] = {0xFF};
      Rs232TransmitPacket(answer, 1);
      if (c.serial_stuck) {
        MmioClearBits32(USART2 + USART_CR1, USART_CR1_TE);
        LL_USART_TransmitData8(USART2, 0x55);  // never leaves TDR
      }
      if (c.can_pending) {
        mcu.can().bus_acknowledges = false;
        MmioWrite32(CAN + CAN_TDT0R, 1u);
        MmioWrite32(CAN + CAN_TI0R, (0x7E1u << CAN_TI0R_STID_Pos) | CAN_TI0R_TXRQ);
      }
      millisecond_counter = from;
      const kvr_int32u start = TimerGet();
      ComFree();
      const kvr_int32u took = TimerGet() - start;
      EXPECT_GE(took, c.min_ms);
      EXPECT_LE(took, c.max_ms);
      if (!c.serial_stuck) {
        EXPECT_TRUE(mcu.usart2().TransmitterIdle()) << "01 FF out whole";
      }
      mcu.can().Reset();  // the frame left pending goes
      mcu.can().bus_acknowledges = true;
    }
  }
}

TEST_F(Com, IsConnectedFollowsTheXcpSession) {
  BootInit();
  kvr::test::SerialHost host(mcu);
  EXPECT_EQ(ComIsConnected(), KVR_FALSE);
  ASSERT_EQ(host.Transact(kConnect), kConnectAnswer);
  EXPECT_EQ(ComIsConnected(), KVR_TRUE);
  ASSERT_EQ(host.Transact(Bytes{0xFE}), Bytes{0xFF});
  EXPECT_EQ(ComIsConnected(), KVR_FALSE);
}

TEST_F(Com, CanPacketMovesAnswersAndLimitsToCanUntilTheNextRs232Packet) {
  BootInit();
  kvr::test::SerialHost host(mcu);
  EXPECT_EQ(CanAsk(host, kConnect), kCanConnectAnswer) << "limits 8 and 8 on CAN";
  EXPECT_EQ(ComGetActiveInterfaceMaxRxLen(), BOOT_COM_CAN_RX_MAX_DATA);
  EXPECT_EQ(ComGetActiveInterfaceMaxTxLen(), BOOT_COM_CAN_TX_MAX_DATA);
  EXPECT_TRUE(host.Collect(0, 0).empty()) << "nothing on RS232";
  EXPECT_EQ(host.Transact(kConnect), kConnectAnswer) << "one session, answered where asked";
  EXPECT_TRUE(CanAnswers().empty());
  EXPECT_EQ(ComGetActiveInterfaceMaxRxLen(), BOOT_COM_RS232_RX_MAX_DATA);
}

TEST_F(Com, CanPacketAmidAnRs232FrameIsAnsweredOnCanAndTheFrameStillCompletes) {
  BootInit();
  kvr::test::SerialHost host(mcu);
  ASSERT_EQ(host.Transact(kConnect), kConnectAnswer);
  host.Send(Bytes{0x06, 0xFD, 0x00});  // GET_STATUS padded to 6 bytes, half sent
  host.RunUntilSent();
  EXPECT_EQ(CanAsk(host, {0xFC}), (Bytes{0xFE, 0x00}));
  host.Send(Bytes{0x00, 0x00, 0x00, 0x00});
  EXPECT_EQ(host.Collect(1), std::vector<Bytes>{kStatusAnswer});
  EXPECT_EQ(ComGetActiveInterfaceMaxRxLen(), BOOT_COM_RS232_RX_MAX_DATA);
}

TEST_F(Com, CanAndRs232PacketsOfOnePassAreBothAnsweredCanFirst) {
  BootInit();
  kvr::test::SerialHost host(mcu);
  ASSERT_EQ(host.Transact(kConnect), kConnectAnswer);
  host.Send(Bytes{0x01});
  host.RunUntilSent();
  // The RS232 frame's last byte and a CAN request both arrive before the next pass.
  host.Send(Bytes{0xFD});
  mcu.can().InjectFrame(CanRequest({0xFD}));
  mcu.clock().AdvanceMs(1);
  ComTask();
  while (!mcu.usart2().TransmitterIdle()) mcu.clock().AdvanceToPs(mcu.usart2().NextEventPs());
  const auto can = mcu.can().TakeSentFrames();
  const auto serial = mcu.usart2().TakeTransmitted();
  ASSERT_EQ(can.size(), 1u);
  EXPECT_EQ(Bytes(can[0].frame.data.begin(), can[0].frame.data.begin() + can[0].frame.DataBytes()), kStatusAnswer);
  Bytes serial_bytes;
  for (const auto& b : serial) serial_bytes.push_back(b.value);
  EXPECT_EQ(serial_bytes, (Bytes{0x06, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x00}));
  ASSERT_FALSE(serial.empty());
  EXPECT_LE(can[0].end_ps, serial[0].at_ps - kCharPs) << "the CAN answer was out before RS232 began";
  EXPECT_EQ(ComGetActiveInterfaceMaxRxLen(), BOOT_COM_RS232_RX_MAX_DATA);
}

// Random bytes, cut-off frames and bytes faster than the loop polls: afterwards a host that waits
// out the frame limit is answered as on a fresh start.
TEST_F(Com, BadInputLeavesTheNextConnectAnswered) {
  BootInit();
  kvr::test::SerialHost host(mcu);
  // Random frames of served and unserved codes after a CONNECT, mixed with stray bytes, sent without
  // waiting for answers: bytes that come while an answer goes out are lost and the framing slips.
  std::mt19937 rng(20240601);
  const std::uint8_t codes[] = {0xFF, 0xFE, 0xFD, 0xFC, 0xFA, 0xF6, 0xF5, 0xF4, 0xF3,
                                0xD2, 0xD1, 0xD0, 0xCF, 0xCC, 0xC9, 0xF0, 0x00, 0x41};
  Bytes noise = {0x02, 0xFF, 0x00};
  for (int i = 0; i < 150; i++) {
    if (rng() % 4 == 0) {
      noise.push_back(static_cast<std::uint8_t>(rng()));
      continue;
    }
    const auto len = static_cast<std::uint8_t>(1 + rng() % 64);
    noise.push_back(len);
    noise.push_back(codes[rng() % sizeof codes]);
    for (int k = 1; k < len; k++) noise.push_back(static_cast<std::uint8_t>(rng()));
  }
  const Bytes truncated = {0x05, 0xFF, 0x00};
  Bytes burst;
  for (int i = 0; i < 20; i++) burst.insert(burst.end(), {0x02, 0xFF, 0x00, 0x03, 0xFD, 0x00, 0x00});

  struct Case {
    const char* name;
    const Bytes& line;
    std::uint64_t pass_cycles;  // a pass of 500 us outruns the 174 us character time
  };
  constexpr std::uint64_t kPass = 96;  // 2 us, about what a pass of the real loop takes
  for (const Case& c : {Case{"random frames and bytes", noise, kPass}, Case{"truncated frame", truncated, kPass},
                        Case{"burst into a slow loop", burst, 24000}}) {
    host.pass_cycles = c.pass_cycles;
    host.Send(c.line);
    host.RunUntilSent();
    host.pass_cycles = kPass;
    host.Run(150);
    host.Collect(0, 0);  // whatever the noise provoked
    EXPECT_FALSE(host.PartialFrame()) << c.name;
    EXPECT_EQ(host.Transact(kConnect), kConnectAnswer) << c.name;
  }
}

}  // namespace
