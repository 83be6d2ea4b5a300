// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// The CAN transport and our HAL-style bxCAN operations on the chip model: the bit timing search
// against the register contents and a host clock off by the tolerance, the controller set-up,
// framing both ways, the hardware filter, the 50 ms transmit wait without acknowledgement, a whole
// XCP session over CAN, the RS232 link working on while CAN responses are stuck, and the link
// coming up with a transceiver powered late and back from bus-off.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <vector>

#include "Tests/support/can_host.h"
#include "Tests/support/chip_fixture.h"
#include "Tests/support/serial_host.h"
#include "Tests/support/fake_hooks.h"
#include "boot.h"
#include "can.h"
#include "can_hal.h"
#include "regs_can.h"

// Drives the CAN transport and the HAL-style functions under it on the chip model, with frames
// injected on one side and registers, sent frames and the simulated clock checked on the other.
// The early tests cover the timing search and the start-up, the middle ones single frames and
// direct HAL calls, and the last two whole exchanges through the bootloader's command handling.
// Transport tests call CanInit first, while HAL tests bring up a handle of their own with init and
// then start. The millisecond count is set directly where a wait has to run across its wrap.
extern kvr_int32u millisecond_counter;
// Declared by hand, so this has to be kept in step with the definition. The three outputs are
// looked at only when it returns KVR_TRUE.
kvr_bool CanGetSpeedConfig(kvr_int16u baud, kvr_int16u* prescaler, kvr_int8u* tseg1, kvr_int8u* tseg2);

namespace {
// What the MSP callback below has seen. It outlives a single test, so the CanLink constructor
// resets it.
struct MspRecord {
  unsigned calls = 0;
  CAN_HandleTypeDef* handle = nullptr;
} msp;
}  // namespace

// The board's clock and pin set-up is not part of these tests; the fixture has the clocks on.
void HAL_CAN_MspInit(CAN_HandleTypeDef* hcan) {
  msp.calls++;
  msp.handle = hcan;
}

namespace {

using chip::CanFrame;
using kvr::test::CanHost;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t kRcc = 0x40021000, kRccCr = kRcc + 0x00, kRccCfgr = kRcc + 0x04, kRccApb1Enr = kRcc + 0x1C,
                        kRccCfgr2 = kRcc + 0x2C;
constexpr std::uint32_t kCanEn = 1u << 25;
constexpr std::uint32_t kBtrAtReset = 0x01230000;
constexpr std::uint64_t kPsPerMs = 1'000'000'000ull;
constexpr std::uint32_t kMsrTxm = 1u << 8, kEsrBoff = 1u << 2;
constexpr std::uint32_t kCanEsr = 0x40006418;

// PLL from HSE / 2 times mul, as the system clock: 4 MHz * mul.
void RunPllAt(chip::Chip& mcu, std::uint32_t mul) {
  // Polls with no time limit, so a ready flag that does not come would hang the test here.
  auto wait = [&](std::uint32_t addr, std::uint32_t mask, std::uint32_t value) {
    while ((mcu.Read(addr, 4) & mask) != value) {
    }
  };
  // The PLL cannot be stopped or changed while it drives the system clock, so the core goes back
  // to HSI first and the switch is confirmed before PLLON is cleared.
  mcu.Write(kRccCfgr, mcu.Read(kRccCfgr, 4) & ~3u, 4);  // SW = HSI
  wait(kRccCfgr, 0xCu, 0x0u);
  mcu.Write(kRccCr, mcu.Read(kRccCr, 4) & ~(1u << 24), 4);
  wait(kRccCr, 1u << 25, 0);
  mcu.Write(kRccCr, mcu.Read(kRccCr, 4) | (1u << 18) | (1u << 16), 4);  // HSE in bypass
  wait(kRccCr, 1u << 17, 1u << 17);
  // The field holds the multiplier less two: 12 is stored as 10 and gives 48 MHz, 9 as 7 and gives
  // 36 MHz. The plain write also clears the bus dividers left in the register.
  mcu.Write(kRccCfgr, (2u << 15) | ((mul - 2u) << 18), 4);
  mcu.Write(kRccCfgr2, 1u, 4);
  mcu.Write(kRccCr, mcu.Read(kRccCr, 4) | (1u << 24), 4);
  wait(kRccCr, 1u << 25, 1u << 25);
  // Only now, with PLLRDY seen, is the PLL selected; the wait then checks that the hardware
  // reports it as the clock in use.
  mcu.Write(kRccCfgr, mcu.Read(kRccCfgr, 4) | 2u, 4);
  wait(kRccCfgr, 0xCu, 0x8u);
}

// Builds the HAL's settings from counts of quanta. The segment fields hold one less than the
// count, so both segments must be at least 1, while the prescaler is passed as it is and reduced
// by the HAL: (12, 5, 2) ends as 0x0014000B in BTR.
CAN_InitTypeDef Timing(kvr_int16u prescaler, kvr_int8u tseg1, kvr_int8u tseg2) {
  CAN_InitTypeDef init{};
  init.Prescaler = prescaler;
  init.Mode = CAN_MODE_NORMAL;
  init.SyncJumpWidth = CAN_SJW_1TQ;
  init.TimeSeg1 = static_cast<std::uint32_t>(tseg1 - 1) << CAN_BTR_TS1_Pos;
  init.TimeSeg2 = static_cast<std::uint32_t>(tseg2 - 1) << CAN_BTR_TS2_Pos;
  // Retransmission is on so that NART stays clear; the options test relies on this base leaving no
  // option bit set.
  init.AutoRetransmission = ENABLE;
  return init;
}

// Fills the stack below the caller with one word, so that the next call's uninitialised locals
// hold it.
__attribute__((noinline)) void PaintStack(std::uint32_t word) {
  // Volatile keeps the compiler from dropping stores that nobody reads.
  volatile std::uint32_t area[512];
  for (auto& w : area) w = word;
}

// The frame expected back for a packet: laid out like a request, with only the identifier
// exchanged.
CanFrame Response(const Bytes& packet) {
  CanFrame f = CanHost::Request(packet);
  f.id = CanHost::kResponseId;
  return f;
}

// Starts each test with a cleared MSP record and a running timer, but leaves the controller alone:
// a test decides itself whether CanInit, BootInit or a direct HAL call brings it up.
class CanLink : public kvr::test::BoardTest {
 protected:
  CanLink() {
    msp = {};
    TimerInit();
  }
  std::uint32_t Reg(std::uint32_t addr) { return mcu.Peek(addr); }
  // The number of frames waiting in receive FIFO 0, from 0 to 3.
  std::uint32_t Fmp() { return Reg((CAN + CAN_RF0R).addr) & CAN_RF0R_FMP0_Msk; }
  std::uint64_t Now() { return mcu.clock().NowPs(); }
};

TEST_F(CanLink, RegisterMapMatchesTheReferenceManual) {
  const struct {
    const char* name;
    std::uint32_t ours, manual;
  } facts[] = {
      {"MCR", (CAN + CAN_MCR).addr, 0x40006400},
      {"MSR", (CAN + CAN_MSR).addr, 0x40006404},
      {"TSR", (CAN + CAN_TSR).addr, 0x40006408},
      {"RF0R", (CAN + CAN_RF0R).addr, 0x4000640C},
      {"BTR", (CAN + CAN_BTR).addr, 0x4000641C},
      {"TI0R", (CAN + CAN_TI0R).addr, 0x40006580},
      {"TDT0R", (CAN + CAN_TDT0R).addr, 0x40006584},
      {"TDL0R", (CAN + CAN_TDL0R).addr, 0x40006588},
      {"TDH0R", (CAN + CAN_TDH0R).addr, 0x4000658C},
      {"RI0R", (CAN + CAN_RI0R).addr, 0x400065B0},
      {"RDT0R", (CAN + CAN_RDT0R).addr, 0x400065B4},
      {"RDL0R", (CAN + CAN_RDL0R).addr, 0x400065B8},
      {"RDH0R", (CAN + CAN_RDH0R).addr, 0x400065BC},
      {"FMR", (CAN + CAN_FMR).addr, 0x40006600},
      {"FM1R", (CAN + CAN_FM1R).addr, 0x40006604},
      {"FS1R", (CAN + CAN_FS1R).addr, 0x4000660C},
      {"FFA1R", (CAN + CAN_FFA1R).addr, 0x40006614},
      {"FA1R", (CAN + CAN_FA1R).addr, 0x4000661C},
      {"F0R1", (CAN + CAN_F0R1).addr, 0x40006640},
      {"F0R2", (CAN + CAN_F0R2).addr, 0x40006644},
      {"INRQ", CAN_MCR_INRQ, 1u << 0},
      {"SLEEP", CAN_MCR_SLEEP, 1u << 1},
      {"TXFP", CAN_MCR_TXFP, 1u << 2},
      {"RFLM", CAN_MCR_RFLM, 1u << 3},
      {"NART", CAN_MCR_NART, 1u << 4},
      {"AWUM", CAN_MCR_AWUM, 1u << 5},
      {"ABOM", CAN_MCR_ABOM, 1u << 6},
      {"TTCM", CAN_MCR_TTCM, 1u << 7},
      {"INAK", CAN_MSR_INAK, 1u << 0},
      {"SLAK", CAN_MSR_SLAK, 1u << 1},
      {"CODE", CAN_TSR_CODE_Msk, 3u << 24},
      {"TME0", CAN_TSR_TME0, 1u << 26},
      {"TME2", CAN_TSR_TME2, 1u << 28},
      {"FMP0", CAN_RF0R_FMP0_Msk, 3u},
      {"RFOM0", CAN_RF0R_RFOM0, 1u << 5},
      {"TS1", CAN_BTR_TS1_Msk, 0xFu << 16},
      {"TS2", CAN_BTR_TS2_Msk, 7u << 20},
      {"BRP", CAN_BTR_BRP_Msk, 0x3FFu},
      {"TXRQ", CAN_TI0R_TXRQ, 1u << 0},
      {"RTR", CAN_TI0R_RTR, 1u << 1},
      {"IDE", CAN_TI0R_IDE, 1u << 2},
      {"FINIT", CAN_FMR_FINIT, 1u << 0},
      {"STID", 1u << CAN_TI0R_STID_Pos, 1u << 21},
      {"FMI", 1u << CAN_RDT0R_FMI_Pos, 1u << 8},
  };
  for (const auto& f : facts) EXPECT_EQ(f.ours, f.manual) << f.name;
}

// Each timing found is also put into BTR through our HAL, and the controller's bit time and sample
// point from its registers must then be those asked for. The recommended sample points: 87.5 % up
// to 500 kbit/s, 80 % up to 800 kbit/s, 75 % above.
TEST_F(CanLink, TimingSearchTakesTheExactTimingNearestTheRecommendedSamplePoint) {
  struct Case {
    const char* name;
    std::uint32_t pll_mul;  // 4 MHz times this
    kvr_int16u kbps;
    bool found;
    kvr_int16u prescaler;
    kvr_int8u tseg1, tseg2;
    unsigned permille;  // the sample point
  };
  const Case cases[] = {
      {"48 MHz, 500 kbit/s: 16 quanta", 12, 500, true, 6, 13, 2, 875},
      {"48 MHz, 250 kbit/s", 12, 250, true, 12, 13, 2, 875},
      {"48 MHz, 5 kbit/s: 8 quanta would need prescaler 1200", 12, 5, true, 600, 13, 2, 875},
      {"48 MHz, 800 kbit/s: 10, 15 and 20 quanta all make 80 %, the fewest win", 12, 800, true, 6, 7, 2, 800},
      {"48 MHz, 1000 kbit/s", 12, 1000, true, 6, 5, 2, 750},
      {"36 MHz, 1000 kbit/s: 12 quanta, not 9 or 18", 9, 1000, true, 3, 8, 3, 750},
      {"36 MHz, 500 kbit/s: 18 quanta come nearest, at 88.9 %", 9, 500, true, 4, 15, 2, 888},
      {"48 MHz, 83 kbit/s: no bit length divides", 12, 83, false, 0, 0, 0, 0},
      {"48 MHz, 1 kbit/s: every bit length needs more than 1024", 12, 1, false, 0, 0, 0, 0},
      {"0 kbit/s", 12, 0, false, 0, 0, 0, 0},
  };
  CAN_HandleTypeDef handle{};
  handle.Instance = CAN;
  for (const Case& c : cases) {
    RunPllAt(mcu, c.pll_mul);
    kvr_int16u prescaler = 0;
    kvr_int8u tseg1 = 0, tseg2 = 0;
    ASSERT_EQ(CanGetSpeedConfig(c.kbps, &prescaler, &tseg1, &tseg2), c.found ? KVR_TRUE : KVR_FALSE) << c.name;
    if (!c.found) continue;
    EXPECT_EQ(prescaler, c.prescaler) << c.name;
    EXPECT_EQ(tseg1, c.tseg1) << c.name;
    EXPECT_EQ(tseg2, c.tseg2) << c.name;
    handle.Init = Timing(prescaler, tseg1, tseg2);
    ASSERT_EQ(HAL_CAN_Init(&handle), HAL_OK) << c.name;
    EXPECT_EQ(mcu.can().BitPs(), 1'000'000'000u / c.kbps) << c.name;
    const chip::CanBitTiming timing = mcu.can().Timing();
    EXPECT_EQ(timing.sample * 1000 / timing.quanta, c.permille) << c.name;
  }
}

// A host whose clock is off by what the bit timing tolerates: ISO 11898-1 allows each node
// min(SJW / (20 * bit), min(PS1, PS2) / (2 * (13 * bit - PS2))) in quanta, 0.485 % here, so two
// nodes may differ by twice that. Both ways every frame of a session gets through; far beyond, none.
TEST_F(CanLink, SessionHoldsWithAHostClockOffByTheTolerance) {
  CanInit();
  EXPECT_EQ(Reg((CAN + CAN_BTR).addr), 0x011C0005u) << "prescaler 6, 13 + 2 quanta, jump width 2";
  const chip::CanBitTiming t = mcu.can().Timing();
  const double bit = t.quanta, ps2 = bit - t.sample, sjw = t.jump_width;
  const double tolerance = std::min(sjw / (20 * bit), ps2 / (2 * (13 * bit - ps2)));
  EXPECT_NEAR(tolerance, 0.00485, 0.00001);
  struct Case {
    double off;  // the host's clock, relative
    bool through;
  };
  const Case cases[] = {{0, true}, {2 * tolerance, true}, {-2 * tolerance, true}, {0.03, false}, {-0.03, false}};
  for (const Case& c : cases) {
    mcu.can().bus_bitrate = static_cast<std::uint32_t>(500'000 * (1 + c.off));
    CanHost host(mcu);
    host.poll = [] {
      kvr_int8u data[8] = {};
      kvr_int8u len = 0;
      if (CanReceivePacket(data, &len) == KVR_TRUE) CanTransmitPacket(data, len);  // an echo
    };
    for (const Bytes& packet : {Bytes{0xFF, 0x00}, Bytes{0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF},
                                Bytes{0x07, 0xC1, 0xF0, 0x7C, 0x1F, 0x07, 0xC1, 0xF0}, Bytes{0xF5, 0x07}}) {
      const auto got = host.Transact(CanHost::Request(packet), 5);
      EXPECT_EQ(got.has_value(), c.through) << c.off << ": " << packet.size() << " bytes";
      if (got) {
        EXPECT_EQ(got->frame, Response(packet)) << c.off;
      }
    }
  }
}

TEST_F(CanLink, ClockThatCannotMakeTheSpeedStopsInTheAssertionBeforeTouchingTheController) {
  // PCLK 3 MHz (APB divider 16): 500 kbit/s would leave fewer than 8 quanta a bit.
  mcu.Write(kRccCfgr, mcu.Read(kRccCfgr, 4) | (7u << 8), 4);
  // The block runs in a child process, as the assertion does not return. The COP hook ends the
  // child from inside CanInit: code 3 if BTR still has its reset value, 4 if it was changed. Code
  // 5 would mean that CanInit came back.
  EXPECT_EXIT(
      {
        kvr::test::Hooks().on_cop_service = [this] { std::_Exit(Reg((CAN + CAN_BTR).addr) == kBtrAtReset ? 3 : 4); };
        CanInit();
        std::_Exit(5);
      },
      ::testing::ExitedWithCode(3), "");
}

TEST_F(CanLink, InitProgramsTimingOptionsAndFilterAndJoinsTheBus) {
  // Once, and at its bit rate: at the reset BTR (6 Mbit/s) it would destroy other nodes' frames.
  std::vector<std::uint32_t> joined_with_btr;
  mcu.can().on_bus_join = [&](std::uint32_t btr) { joined_with_btr.push_back(btr); };
  CanInit();
  EXPECT_EQ(joined_with_btr, std::vector<std::uint32_t>{0x011C0005});
  const struct {
    const char* name;
    std::uint32_t addr, mask, value;
  } facts[] = {
      {"BTR: prescaler 6, 13 + 2 quanta, jump width 2", (CAN + CAN_BTR).addr, ~0u, 0x011C0005},
      {"MCR: awake, out of initialisation, retransmitting, leaving bus-off by itself", (CAN + CAN_MCR).addr, 0xFFu,
       CAN_MCR_ABOM},
      {"MSR: on the bus", (CAN + CAN_MSR).addr, CAN_MSR_INAK | CAN_MSR_SLAK, 0},
      {"FMR: filters active", (CAN + CAN_FMR).addr, CAN_FMR_FINIT, 0},
      {"FM1R: bank 0 in mask mode", (CAN + CAN_FM1R).addr, 1u, 0},
      {"FS1R: bank 0 32-bit", (CAN + CAN_FS1R).addr, 1u, 1},
      {"FFA1R: bank 0 to FIFO 0", (CAN + CAN_FFA1R).addr, 1u, 0},
      {"FA1R: bank 0 alone active", (CAN + CAN_FA1R).addr, ~0u, 1},
      {"F0R1: identifier 0x667", (CAN + CAN_F0R1).addr, ~0u, 0xCCE00000},
      {"F0R2: identifier bits and IDE compared", (CAN + CAN_F0R2).addr, ~0u, 0xFFE00004},
  };
  for (const auto& f : facts) EXPECT_EQ(Reg(f.addr) & f.mask, f.value) << f.name;
  EXPECT_EQ(msp.calls, 1u);
  ASSERT_NE(msp.handle, nullptr);
  EXPECT_EQ(msp.handle->Instance, CAN);
}

TEST_F(CanLink, ReceiveDeliversFramesOn0x667AndTheFilterKeepsAllOthersAway) {
  CanInit();
  CanFrame long_code = CanFrame::Data(0x667, {1, 2, 3, 4, 5, 6, 7, 8});
  // A DLC code above 8 is legal on the bus but still means 8 data bytes.
  long_code.dlc = 12;
  struct Case {
    const char* name;
    CanFrame frame;
    // Kept apart because a frame can pass the hardware filter and still be refused by the
    // transport.
    bool in_fifo, delivered;
    kvr_int8u len;
    Bytes data;  // all 8 bytes written: those past the length come from the data registers
  };
  // The data registers keep the previous frame's bytes past a frame's length. A remote frame or a
  // frame of DLC 0 carries no command byte: what its registers show is the previous command, which
  // would run again.
  const Case cases[] = {
      {"data, DLC 3", CanFrame::Data(0x667, {1, 2, 3}), true, true, 3, {1, 2, 3, 0, 0, 0, 0, 0}},
      {"DLC code 12: the code is the length", long_code, true, true, 12, {1, 2, 3, 4, 5, 6, 7, 8}},
      {"data, DLC 2: the rest is the previous frame's",
       CanFrame::Data(0x667, {9, 9}),
       true,
       true,
       2,
       {9, 9, 3, 4, 5, 6, 7, 8}},
      {"remote, DLC 2: passes the filter, but is no packet", CanFrame::Remote(0x667, 2), true, false, 0, {}},
      {"data, DLC 0: no command byte", CanFrame::Data(0x667, {}), true, false, 0, {}},
      {"another identifier", CanFrame::Data(0x666, {1}), false, false, 0, {}},
      {"extended 0x667", CanFrame::Data(0x667, {1}, true), false, false, 0, {}},
      {"extended with the base identifier 0x667", CanFrame::Data(0x667u << 18, {1}, true), false, false, 0, {}},
  };
  for (const Case& c : cases) {
    mcu.can().InjectFrame(c.frame);
    // Gives the frame time to cross the bus; one of 8 data bytes takes roughly a quarter of a
    // millisecond at 500 kbit/s.
    mcu.clock().AdvanceMs(1);
    EXPECT_EQ(Fmp(), c.in_fifo ? 1u : 0u) << c.name << ": in FIFO 0";
    // Filled with a value that none of the frames carries, so a byte the call did not write would
    // show.
    kvr_int8u data[8] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
    kvr_int8u len = 0xEE;
    EXPECT_EQ(CanReceivePacket(data, &len), c.delivered ? KVR_TRUE : KVR_FALSE) << c.name;
    // This holds for refused frames too: one left in the FIFO would block those behind it.
    EXPECT_EQ(Fmp(), 0u) << c.name << ": taken out";
    if (!c.delivered) continue;
    EXPECT_EQ(len, c.len) << c.name;
    EXPECT_EQ(Bytes(data, data + 8), c.data) << c.name;
    EXPECT_EQ(Fmp(), 0u) << c.name << ": released";
  }
  // One frame per call.
  mcu.can().InjectFrame(CanFrame::Data(0x667, {1}));
  mcu.can().InjectFrame(CanFrame::Data(0x667, {2}));
  mcu.clock().AdvanceMs(1);
  kvr_int8u data[8] = {};
  kvr_int8u len = 0;
  EXPECT_EQ(CanReceivePacket(data, &len), KVR_TRUE);
  EXPECT_EQ(data[0], 1u);
  // The second frame stays queued for the next call.
  EXPECT_EQ(Fmp(), 1u);
}

TEST_F(CanLink, FrameThatAnotherFilterLetsInIsTakenOutButNotDelivered) {
  CanInit();
  // A separate handle with its state set by hand: it lets the test add a filter to the controller
  // that CanInit has started, without access to the transport's own handle.
  CAN_HandleTypeDef running{};
  running.State = HAL_CAN_STATE_LISTENING;
  CAN_FilterTypeDef all{};
  // Identifier and mask stay zero, so no bit is compared and bank 1 lets through every frame that
  // bank 0 rejects.
  all.FilterBank = 1;
  all.FilterScale = CAN_FILTERSCALE_32BIT;
  all.FilterActivation = CAN_FILTER_ENABLE;
  ASSERT_EQ(HAL_CAN_ConfigFilter(&running, &all), HAL_OK);
  // The HAL fills the header's standard identifier for standard frames only; the stack under the
  // call is painted with 0x667 first, so that for an extended frame it is stale and says 0x667. One
  // frame also has 0x667 as its base identifier, in the identifier register's standard bits.
  for (const CanFrame& f :
       {CanFrame::Data(0x123, {1}), CanFrame::Data(0x667, {2}, true), CanFrame::Data(0x667u << 18, {3}, true)}) {
    mcu.can().InjectFrame(f);
    mcu.clock().AdvanceMs(1);
    kvr_int8u data[8] = {};
    kvr_int8u len = 0;
    // Has to come right before the receive call; any call in between could overwrite the painted
    // stack.
    PaintStack(0x667);
    EXPECT_EQ(CanReceivePacket(data, &len), KVR_FALSE) << f.id;
    EXPECT_EQ(Fmp(), 0u) << f.id;
  }
}

// The FIFO's FULL and FOVR bits clear when written with 1: taking a frame must write RFOM0 alone.
TEST_F(CanLink, TakingAFrameReleasesItAndLeavesFullAndOverrunAsTheyWere) {
  constexpr std::uint32_t kFull0 = 1u << 3, kFovr0 = 1u << 4;  // RF0R, RM0091
  CanInit();
  // The FIFO holds three frames, so the fourth sets the overrun flag.
  for (kvr_int8u i = 1; i <= 4; i++) mcu.can().InjectFrame(CanFrame::Data(0x667, {i}));
  mcu.clock().AdvanceMs(1);
  ASSERT_EQ(Reg((CAN + CAN_RF0R).addr), 3u | kFull0 | kFovr0) << "three stored, the fourth overran";
  kvr_int8u data[8] = {};
  kvr_int8u len = 0;
  ASSERT_EQ(CanReceivePacket(data, &len), KVR_TRUE);
  EXPECT_EQ(data[0], 1u);
  // The register goes from 0x1B to 0x1A: only the count drops. Writing the value read back with
  // RFOM0 added would have cleared both flags.
  EXPECT_EQ(Reg((CAN + CAN_RF0R).addr), 2u | kFull0 | kFovr0);
}

TEST_F(CanLink, TransmitSendsOneFrameOn0x7E1WithTheLengthAsDlcAndReturnsWhenItHasLeft) {
  CanInit();
  kvr_int8u packet[8] = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7};
  for (const kvr_int8u len : {0, 2, 8}) {
    CanTransmitPacket(packet, len);
    const auto sent = mcu.can().TakeSentFrames();
    ASSERT_EQ(sent.size(), 1u) << int{len};
    EXPECT_EQ(sent[0].frame, Response(Bytes(packet, packet + len))) << int{len};
    // The end of the frame is not later than the return, so the call waited until the frame was
    // completely sent.
    EXPECT_LE(sent[0].end_ps, Now()) << int{len};
  }
}

// A frame that nobody takes within 50 ms is withdrawn: it must not reach a host that comes back
// later, ahead of the answer to that host's own command. Also across the millisecond count's wrap.
TEST_F(CanLink, WithoutAcknowledgementEachTransmitWaits50MsAndWithdrawsItsFrame) {
  CanInit();
  mcu.can().bus_acknowledges = false;
  std::uint64_t last_cop = 0, longest_gap = 0;
  kvr::test::Hooks().on_cop_service = [&] {
    // Zero stands for no service seen yet, so the time before the first one is not taken for a
    // gap.
    if (last_cop != 0) longest_gap = std::max(longest_gap, Now() - last_cop);
    last_cop = Now();
  };
  kvr_int8u packets[4][8] = {{0x10}, {0x11}, {0x12}, {0x13}};  // the transport reads 8 bytes whatever the length
  // One packet more than there are mailboxes: if the earlier frames were not withdrawn, the last
  // would find none free.
  for (unsigned i = 0; i < 4; i++) {
    // From 0xFFFFFFE0 the count wraps after 32 ms, inside the 50 ms wait.
    millisecond_counter = i < 2 ? 0u : 0xFFFFFFE0u;  // the last two wait across the wrap
    last_cop = 0;
    longest_gap = 0;
    const kvr_int32u start = TimerGet();
    CanTransmitPacket(packets[i], 1);
    const kvr_int32u waited = TimerGet() - start;
    // The count moves in whole milliseconds, so a difference of 50 can mean little more than 49 ms
    // of real time; only 51 proves a full 50.
    EXPECT_GE(waited, 51u) << i << ": strictly more than 50 ms";
    EXPECT_LE(waited, 52u) << i;
    EXPECT_LT(longest_gap, kPsPerMs / 10) << i << ": the COP is served on every turn";
    mcu.clock().AdvanceMs(1);  // the attempt on the bus at the time-out ends
    EXPECT_EQ(Reg((CAN + CAN_TSR).addr) & CAN_TSR_TME_Msk, CAN_TSR_TME_Msk) << i << ": every mailbox free again";
  }
  // With acknowledgement back, a request still pending in a mailbox would now be sent and show up
  // below.
  mcu.can().bus_acknowledges = true;
  mcu.clock().AdvanceMs(2);
  EXPECT_TRUE(mcu.can().TakeSentFrames().empty()) << "none of them leaves later";
}

TEST_F(CanLink, ControllerThatNeverStartsLeavesTheLinkSilentAndEveryCallReturnsAtOnce) {
  // Without its bus clock the controller does not answer, so the hand-shake in CanInit can end
  // only by its time limit.
  mcu.Write(kRccApb1Enr, mcu.Read(kRccApb1Enr, 4) & ~kCanEn, 4);  // the controller never answers
  const kvr_int32u start = TimerGet();
  CanInit();
  const kvr_int32u waited = TimerGet() - start;
  EXPECT_GE(waited, 11u) << "the initialisation hand-shake's 10 ms ran out";
  EXPECT_LE(waited, 12u);
  bool serviced = false;
  // Installed after CanInit, so only COP services during the two calls below are noticed; one
  // would mean that a call had started waiting.
  kvr::test::Hooks().on_cop_service = [&] { serviced = true; };
  kvr_int8u packet[8] = {0xFF};
  kvr_int8u len = 0;
  const kvr_int32u before = TimerGet();
  CanTransmitPacket(packet, 1);
  EXPECT_EQ(CanReceivePacket(packet, &len), KVR_FALSE);
  EXPECT_EQ(TimerGet(), before);
  EXPECT_FALSE(serviced);
}

// Each hand-shake wait ends at the first count strictly past 10 ms, also when the count wraps in it:
// initialisation mode never acknowledged (the controller's clock is off), or the bus never idle (a
// transceiver without power). The start's wait leaves the handle joining, not in error.
TEST_F(CanLink, HandShakeWaitsEndPastTenMillisecondsAlsoAcrossTheCountsWrap) {
  struct Case {
    const char* name;
    bool clock_off;
    HAL_StatusTypeDef init, start;
    HAL_CAN_StateTypeDef state;
  };
  const Case cases[] = {
      {"initialisation never acknowledged", true, HAL_ERROR, HAL_ERROR, HAL_CAN_STATE_ERROR},
      {"the bus never idle", false, HAL_OK, HAL_TIMEOUT, HAL_CAN_STATE_JOINING},
  };
  for (const Case& c : cases) {
    for (const kvr_int32u from : {0u, 0xFFFFFFFFu, 0xFFFFFFFEu}) {
      SCOPED_TRACE(testing::Message() << c.name << ", from " << from);
      mcu.Write(kRccApb1Enr, (mcu.Read(kRccApb1Enr, 4) & ~kCanEn) | (c.clock_off ? 0u : kCanEn), 4);
      mcu.can().Reset();
      mcu.can().SetTransceiverOn(c.clock_off);
      CAN_HandleTypeDef h{};
      h.Instance = CAN;
      h.Init = Timing(6, 13, 2);
      millisecond_counter = from;
      kvr_int32u start = TimerGet();
      EXPECT_EQ(HAL_CAN_Init(&h), c.init);
      if (c.init == HAL_OK) {
        EXPECT_LE(TimerGet() - start, 1u);
        millisecond_counter = from;
        start = TimerGet();
        EXPECT_EQ(HAL_CAN_Start(&h), c.start);
      }
      const kvr_int32u waited = TimerGet() - start;
      EXPECT_GE(waited, 11u);
      EXPECT_LE(waited, 12u);
      EXPECT_EQ(h.State, c.state);
      EXPECT_EQ(HAL_CAN_PollJoin(&h), c.clock_off ? HAL_ERROR : HAL_BUSY);
    }
  }
  mcu.can().SetTransceiverOn(true);
}

// A transceiver without power holds the controller's RX dominant, so the start's wait for an idle
// bus runs out. The controller joins by itself once the transceiver is on; the bootloader must then
// answer, and RS232 answers meanwhile.
TEST_F(CanLink, TransceiverPoweredAfterStartUpBringsTheLinkUpOnceTheControllerJoins) {
  const Bytes kConnect = {0xFF, 0x00};
  for (const unsigned ms : {1u, 1000u}) {  // late, and very late: past the entry window
    SCOPED_TRACE(testing::Message() << "powered " << ms << " ms on");
    mcu.can().SetTransceiverOn(false);
    BootInit();
    EXPECT_EQ(Reg((CAN + CAN_MSR).addr) & CAN_MSR_INAK, CAN_MSR_INAK) << "not on the bus";
    CanHost can(mcu);
    kvr::test::SerialHost serial(mcu);
    EXPECT_FALSE(can.Transact(CanHost::Request(kConnect), 20).has_value());
    EXPECT_EQ(serial.Transact(kConnect), (Bytes{0xFF, 0x10, 0x00, 0x40, 0x40, 0x00, 0x01, 0x01}));
    can.Run(ms);
    mcu.can().SetTransceiverOn(true);
    can.Run(1);  // 11 recessive bits, and the controller is on the bus
    EXPECT_EQ(Reg((CAN + CAN_MSR).addr) & CAN_MSR_INAK, 0u);
    const auto answer = can.Transact(CanHost::Request(kConnect), 20);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->frame, Response(Bytes{0xFF, 0x10, 0x00, 0x08, 0x08, 0x00, 0x01, 0x01}));
  }
}

// The transceiver loses power while the bootloader's answer is on the bus: the controller reads its
// own recessive bits dominant and goes bus-off. Once the power is back it leaves bus-off by itself
// after 128 runs of 11 recessive bits, and the next request is answered, with nothing stale before.
TEST_F(CanLink, BusOffFromATransceiverLostMidFrameEndsOnceItIsBack) {
  BootInit();
  CanHost can(mcu);
  const Bytes kStatus = {0xFD}, kStatusAnswer = {0xFF, 0x00, 0x00, 0x00, 0x00, 0x00};
  ASSERT_TRUE(can.Transact(CanHost::Request(Bytes{0xFF, 0x00}), 20).has_value());
  bool cut = false;
  kvr::test::Hooks().on_cop_service = [&] {
    if (!cut && (Reg((CAN + CAN_MSR).addr) & kMsrTxm) != 0u) {
      mcu.can().SetTransceiverOn(false);
      cut = true;
    }
  };
  EXPECT_FALSE(can.Transact(CanHost::Request(kStatus), 100).has_value());
  ASSERT_TRUE(cut) << "the answer went onto the bus";
  kvr::test::Hooks().on_cop_service = nullptr;
  EXPECT_NE(Reg(kCanEsr) & kEsrBoff, 0u) << "bus-off";
  can.Run(20);
  EXPECT_NE(Reg(kCanEsr) & kEsrBoff, 0u) << "and still, with the line held dominant";

  mcu.can().SetTransceiverOn(true);
  can.Run(4);  // 128 x 11 bits: 2.8 ms
  EXPECT_EQ(Reg(kCanEsr) & kEsrBoff, 0u) << "back on the bus";
  const auto answer = can.Transact(CanHost::Request(kStatus), 20);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->frame, Response(kStatusAnswer));
  EXPECT_TRUE(can.Collect(1, 20).empty()) << "one answer";
}

TEST_F(CanLink, HalInitCallsMspInitOnceAndTheHandleFollowsTheHandShakes) {
  CAN_HandleTypeDef h{};
  h.Instance = CAN;
  h.Init = Timing(12, 5, 2);
  CAN_TxHeaderTypeDef header{};
  const std::uint8_t data[8] = {};
  std::uint32_t box = 0;
  // The handle is still zeroed, so the calls are refused by its state alone, before the controller
  // has been set up.
  EXPECT_EQ(HAL_CAN_Start(&h), HAL_ERROR) << "before initialisation";
  EXPECT_EQ(HAL_CAN_AddTxMessage(&h, &header, data, &box), HAL_ERROR) << "before initialisation";
  EXPECT_EQ(msp.calls, 0u);

  ASSERT_EQ(HAL_CAN_Init(&h), HAL_OK);
  EXPECT_EQ(h.State, HAL_CAN_STATE_READY);
  EXPECT_EQ(msp.calls, 1u);
  EXPECT_EQ(msp.handle, &h);
  // INAK set and SLAK clear: awake, but held in initialisation mode and off the bus until
  // HAL_CAN_Start.
  EXPECT_EQ(Reg((CAN + CAN_MSR).addr) & (CAN_MSR_INAK | CAN_MSR_SLAK), CAN_MSR_INAK);
  ASSERT_EQ(HAL_CAN_Init(&h), HAL_OK);
  EXPECT_EQ(msp.calls, 1u) << "only from the reset state";

  ASSERT_EQ(HAL_CAN_Start(&h), HAL_OK);
  EXPECT_EQ(h.State, HAL_CAN_STATE_LISTENING);
  EXPECT_EQ(Reg((CAN + CAN_MSR).addr) & CAN_MSR_INAK, 0u);
  // A refused start leaves the controller running and is recorded in the handle's error code.
  EXPECT_EQ(HAL_CAN_Start(&h), HAL_ERROR) << "already started";
  EXPECT_NE(h.ErrorCode & HAL_CAN_ERROR_NOT_READY, 0u);
}

TEST_F(CanLink, HalInitFlagsSetTheirMcrOptionBits) {
  struct Case {
    const char* name;
    // Points to the one option the row changes, so a single loop can serve all of them.
    FunctionalState CAN_InitTypeDef::*flag;
    FunctionalState value;
    std::uint32_t bit;
  };
  // Retransmission is the odd one: its bit, NART, disables the feature, so it is DISABLE that sets
  // it.
  const Case cases[] = {
      {"time-triggered mode", &CAN_InitTypeDef::TimeTriggeredMode, ENABLE, CAN_MCR_TTCM},
      {"automatic bus-off recovery", &CAN_InitTypeDef::AutoBusOff, ENABLE, CAN_MCR_ABOM},
      {"automatic wake-up", &CAN_InitTypeDef::AutoWakeUp, ENABLE, CAN_MCR_AWUM},
      {"no automatic retransmission", &CAN_InitTypeDef::AutoRetransmission, DISABLE, CAN_MCR_NART},
      {"receive FIFO locked", &CAN_InitTypeDef::ReceiveFifoLocked, ENABLE, CAN_MCR_RFLM},
      {"transmit FIFO priority", &CAN_InitTypeDef::TransmitFifoPriority, ENABLE, CAN_MCR_TXFP},
  };
  CAN_HandleTypeDef h{};
  h.Instance = CAN;
  for (const Case& c : cases) {
    // Built afresh for each row, so the option set by the previous one is off again.
    h.Init = Timing(12, 5, 2);
    h.Init.*c.flag = c.value;
    ASSERT_EQ(HAL_CAN_Init(&h), HAL_OK) << c.name;
    // 0xFC covers the option bits 2 to 7 and leaves out INRQ and SLEEP. Equality shows that the
    // flag sets its own bit and no other.
    EXPECT_EQ(Reg((CAN + CAN_MCR).addr) & 0xFCu, c.bit) << c.name;
  }
}

TEST_F(CanLink, HalFilterSetUpLaysOutEveryScaleModeAndFifo) {
  struct Expect {
    CanFrame frame;
    int fifo;  // -1: not received
    std::uint32_t fmi;
  };
  struct Case {
    const char* name;
    CAN_FilterTypeDef filter;
    std::vector<Expect> frames;
  };
  // The 32-bit filter layout has the 29-bit identifier from bit 3 and IDE at bit 2; the HAL takes
  // the word as two 16-bit halves.
  const std::uint32_t ext = (0x1ABCDEFu << 3) | CAN_ID_EXT;
  // The first four values are identifier high and low, then mask high and low. In 16-bit scale the
  // low halves come first in the match order: 0x010, 0x020, 0x030, 0x040 get indices 0 to 3 though
  // they are listed as 0x030, 0x010, 0x040, 0x020. The mask 0xFFE0 compares identifier bits only,
  // so the remote frame on 0x200 passes.
  const Case cases[] = {
      {"32-bit list on FIFO 0",
       {0x123u << 5, 0, ext >> 16, ext & 0xFFFFu, CAN_FILTER_FIFO0, 0, CAN_FILTERMODE_IDLIST, CAN_FILTERSCALE_32BIT,
        CAN_FILTER_ENABLE, 14},
       {{CanFrame::Data(0x123, {1}), 0, 0},
        {CanFrame::Data(0x1ABCDEF, {2}, true), 0, 1},
        {CanFrame::Data(0x124, {}), -1, 0}}},
      {"16-bit list on FIFO 1, bank 3",
       {0x030u << 5, 0x010u << 5, 0x040u << 5, 0x020u << 5, CAN_FILTER_FIFO1, 3, CAN_FILTERMODE_IDLIST,
        CAN_FILTERSCALE_16BIT, CAN_FILTER_ENABLE, 14},
       {{CanFrame::Data(0x010, {}), 1, 0},
        {CanFrame::Data(0x020, {}), 1, 1},
        {CanFrame::Data(0x030, {}), 1, 2},
        {CanFrame::Data(0x040, {}), 1, 3}}},
      {"16-bit mask pair on FIFO 0",
       {0x200u << 5, 0x100u << 5, 0xFFE0, 0xFFE0, CAN_FILTER_FIFO0, 0, CAN_FILTERMODE_IDMASK, CAN_FILTERSCALE_16BIT,
        CAN_FILTER_ENABLE, 14},
       {{CanFrame::Data(0x100, {}), 0, 0}, {CanFrame::Remote(0x200, 4), 0, 1}}},
      {"left inactive",
       {0, 0, 0, 0, CAN_FILTER_FIFO0, 0, CAN_FILTERMODE_IDMASK, CAN_FILTERSCALE_32BIT, CAN_FILTER_DISABLE, 14},
       {{CanFrame::Data(0x100, {}), -1, 0}}},
  };
  CAN_HandleTypeDef h{};
  h.Instance = CAN;
  h.Init = Timing(12, 5, 2);
  ASSERT_EQ(HAL_CAN_Init(&h), HAL_OK);
  ASSERT_EQ(HAL_CAN_Start(&h), HAL_OK);
  for (const Case& c : cases) {
    // Rows use different banks, so all are switched off first; otherwise a bank left by an earlier
    // row could still let frames in or shift the match indices.
    for (std::uint32_t bank = 0; bank < CAN_FILTER_BANKS; bank++) {
      CAN_FilterTypeDef off{};
      off.FilterBank = bank;
      ASSERT_EQ(HAL_CAN_ConfigFilter(&h, &off), HAL_OK);
    }
    ASSERT_EQ(HAL_CAN_ConfigFilter(&h, &c.filter), HAL_OK) << c.name;
    for (const Expect& e : c.frames) {
      mcu.can().InjectFrame(e.frame);
      mcu.clock().AdvanceMs(1);
      CAN_RxHeaderTypeDef header{};
      std::uint8_t data[8] = {};
      // The FIFO the frame must not be in. For a rejected frame, where `fifo` is -1, this is FIFO
      // 0.
      const std::uint32_t other = e.fifo == 0 ? CAN_RX_FIFO1 : CAN_RX_FIFO0;
      EXPECT_EQ(HAL_CAN_GetRxMessage(&h, other, &header, data), HAL_ERROR) << c.name << ": " << e.frame.id;
      if (e.fifo < 0) continue;
      ASSERT_EQ(HAL_CAN_GetRxMessage(&h, static_cast<std::uint32_t>(e.fifo), &header, data), HAL_OK)
          << c.name << ": " << e.frame.id;
      EXPECT_EQ(e.frame.extended ? header.ExtId : header.StdId, e.frame.id) << c.name;
      EXPECT_EQ(header.IDE, e.frame.extended ? CAN_ID_EXT : CAN_ID_STD) << c.name;
      EXPECT_EQ(header.RTR, e.frame.remote ? CAN_RTR_REMOTE : CAN_RTR_DATA) << c.name;
      EXPECT_EQ(header.DLC, e.frame.dlc) << c.name;
      EXPECT_EQ(header.FilterMatchIndex, e.fmi) << c.name << ": " << e.frame.id;
      const auto n = static_cast<std::ptrdiff_t>(e.frame.DataBytes());  // the rest is the previous frame's
      EXPECT_EQ(Bytes(data, data + n), Bytes(e.frame.data.begin(), e.frame.data.begin() + n)) << c.name;
    }
  }
  CAN_FilterTypeDef beyond{};
  // Banks are numbered from 0, so the bank count itself is the first invalid number.
  beyond.FilterBank = CAN_FILTER_BANKS;
  EXPECT_EQ(HAL_CAN_ConfigFilter(&h, &beyond), HAL_ERROR) << "there are 14 banks";
  EXPECT_NE(h.ErrorCode & HAL_CAN_ERROR_PARAM, 0u);
}

TEST_F(CanLink, HalTransmitFillsFreeMailboxesUntilNoneIsLeft) {
  CAN_HandleTypeDef h{};
  h.Instance = CAN;
  h.Init = Timing(12, 5, 2);
  ASSERT_EQ(HAL_CAN_Init(&h), HAL_OK);
  ASSERT_EQ(HAL_CAN_Start(&h), HAL_OK);
  // Without acknowledgement no transmission succeeds, so each frame keeps its mailbox occupied.
  mcu.can().bus_acknowledges = false;
  struct Case {
    CAN_TxHeaderTypeDef header;
    CanFrame frame;
  };
  const Case cases[] = {
      {{0x7E1, 0, CAN_ID_STD, CAN_RTR_DATA, 2, DISABLE}, CanFrame::Data(0x7E1, {1, 2})},
      {{0, 0x1ABCDEF, CAN_ID_EXT, CAN_RTR_DATA, 8, DISABLE}, CanFrame::Data(0x1ABCDEF, {1, 2, 3, 4, 5, 6, 7, 8}, true)},
      {{0x123, 0, CAN_ID_STD, CAN_RTR_REMOTE, 3, DISABLE}, CanFrame::Remote(0x123, 3)},
  };
  const std::uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  std::uint32_t boxes = 0;
  for (const Case& c : cases) {
    std::uint32_t box = 0;
    ASSERT_EQ(HAL_CAN_AddTxMessage(&h, &c.header, data, &box), HAL_OK) << c.frame.id;
    // A mailbox is reported as a single bit, so an overlap with those already collected would mean
    // that one was used twice.
    EXPECT_EQ(box & boxes, 0u) << c.frame.id << ": a mailbox of its own";
    boxes |= box;
    EXPECT_NE(HAL_CAN_IsTxMessagePending(&h, box), 0u) << c.frame.id;
  }
  EXPECT_EQ(boxes, CAN_TX_MAILBOX0 | CAN_TX_MAILBOX1 | CAN_TX_MAILBOX2);
  std::uint32_t none = 0;
  EXPECT_EQ(HAL_CAN_AddTxMessage(&h, &cases[0].header, data, &none), HAL_ERROR) << "all three are full";
  EXPECT_NE(h.ErrorCode & HAL_CAN_ERROR_PARAM, 0u);

  mcu.can().bus_acknowledges = true;
  mcu.clock().AdvanceMs(2);
  // The pending query takes a mask, so one call covers all the mailboxes used.
  EXPECT_EQ(HAL_CAN_IsTxMessagePending(&h, boxes), 0u);
  const auto sent = mcu.can().TakeSentFrames();
  ASSERT_EQ(sent.size(), 3u);
  for (const Case& c : cases) {
    // Searched in any order: pending frames go out by identifier priority, not in the order they
    // were added, so 0x123 can leave before 0x7E1.
    EXPECT_TRUE(std::any_of(sent.begin(), sent.end(), [&](const chip::TimedCanFrame& s) { return s.frame == c.frame; }))
        << c.frame.id;
  }
}

// A host programming a few bytes over CAN, with frames that are not for the bootloader in between.
TEST_F(CanLink, WholeXcpSessionOverCanIsAnsweredFrameByFrame) {
  BootInit();
  CanHost host(mcu);
  const Bytes kOk = {0xFF};
  struct Step {
    const char* name;
    CanFrame request;
    std::optional<Bytes> answer;
  };
  // The steps build on each other through the transfer address. From 0x08004000, PROGRAM_MAX
  // writes 7 bytes and PROGRAM 6 more, up to 0x0800400C. The two 7-byte uploads read 14 bytes, so
  // the last has to be erased 0xFF; had PROGRAM been run again by the frame with DLC 0 or the
  // remote one, it would read 0xA1.
  const Step steps[] = {
      {"CONNECT", CanHost::Request(Bytes{0xFF, 0x00}), Bytes{0xFF, 0x10, 0x00, 0x08, 0x08, 0x00, 0x01, 0x01}},
      {"SYNCH: a 2-byte answer", CanHost::Request(Bytes{0xFC}), Bytes{0xFE, 0x00}},
      {"on 0x666", CanFrame::Data(0x666, {0xFC}), std::nullopt},
      {"extended 0x667", CanFrame::Data(0x667, {0xFC}, true), std::nullopt},
      {"extended, base 0x667", CanFrame::Data(0x667u << 18, {0xFC}, true), std::nullopt},
      {"remote on 0x667", CanFrame::Remote(0x667, 2), std::nullopt},
      {"GET_ID", CanHost::Request(Bytes{0xFA, 0x00}), Bytes{0xFF, 0x00, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00}},
      {"UPLOAD 7", CanHost::Request(Bytes{0xF5, 7}), Bytes{0xFF, 'K', 'a', 'v', 'r', 'i', 'o', 'n'}},
      {"PROGRAM_START", CanHost::Request(Bytes{0xD2}), Bytes{0xFF, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00}},
      {"SET_MTA 0x08004000", CanHost::Request(Bytes{0xF6, 0, 0, 0, 0x00, 0x40, 0x00, 0x08}), kOk},
      {"PROGRAM_CLEAR 2 KB", CanHost::Request(Bytes{0xD1, 0, 0, 0, 0x00, 0x08, 0x00, 0x00}), kOk},
      {"PROGRAM_MAX", CanHost::Request(Bytes{0xC9, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77}), kOk},
      {"PROGRAM 6", CanHost::Request(Bytes{0xD0, 6, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6}), kOk},
      {"DLC 0: no command, and PROGRAM 6 is not run again", CanHost::Request(Bytes{}), std::nullopt},
      {"remote, DLC 2: neither", CanFrame::Remote(0x667, 2), std::nullopt},
      {"PROGRAM 0: the end", CanHost::Request(Bytes{0xD0, 0}), kOk},
      {"SET_MTA 0x08004000 again", CanHost::Request(Bytes{0xF6, 0, 0, 0, 0x00, 0x40, 0x00, 0x08}), kOk},
      {"UPLOAD 7: PROGRAM_MAX's bytes", CanHost::Request(Bytes{0xF5, 7}),
       Bytes{0xFF, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77}},
      {"UPLOAD 7: PROGRAM's bytes, then erased flash", CanHost::Request(Bytes{0xF5, 7}),
       Bytes{0xFF, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xFF}},
      {"DISCONNECT", CanHost::Request(Bytes{0xFE}), kOk},
      {"SYNCH while disconnected", CanHost::Request(Bytes{0xFC}), std::nullopt},
  };
  for (const Step& s : steps) {
    const auto got = host.Transact(s.request, 200);
    // Silence is a result here: for these steps any frame within the 200 ms is a failure.
    if (!s.answer) {
      EXPECT_FALSE(got.has_value()) << s.name;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << s.name;
    EXPECT_EQ(got->frame, Response(*s.answer)) << s.name << ": on 0x7E1, DLC " << s.answer->size();
  }
  EXPECT_TRUE(host.Collect(1, 10).empty()) << "one answer per request";
}

// A host that went away and comes back: the first frame it gets answers its own command, not one
// of those nobody took meanwhile; and RS232 answers on its own while CAN waits.
TEST_F(CanLink, AnswersNobodyTookNeverReachTheNextSessionAndRs232AnswersMeanwhile) {
  BootInit();
  kvr::test::SerialHost serial(mcu);
  const Bytes kStatusAnswer = {0xFF, 0x00, 0x00, 0x00, 0x00, 0x00};
  // The CAN requests below need a connected session, as a SYNCH while disconnected gets no answer.
  // Connecting over RS232 provides it without a CAN exchange.
  ASSERT_EQ(serial.Transact(Bytes{0xFF, 0x00}), (Bytes{0xFF, 0x10, 0x00, 0x40, 0x40, 0x00, 0x01, 0x01}));
  mcu.can().bus_acknowledges = false;
  // One round more than there are mailboxes, so answers that were not withdrawn would run them
  // out.
  for (unsigned i = 0; i < 4; i++) {
    mcu.can().InjectFrame(CanHost::Request(Bytes{0xFC}));
    mcu.clock().AdvanceMs(1);
    ASSERT_EQ(Fmp(), 1u);
    const std::uint64_t start = Now();
    // A single call takes the request from the FIFO and then waits the full 50 ms with its answer,
    // which the time measured around it shows.
    BootTask();
    EXPECT_EQ(Fmp(), 0u) << i;
    const double took_ms = static_cast<double>(Now() - start) / kPsPerMs;
    EXPECT_GT(took_ms, 50.0) << i;
    EXPECT_LT(took_ms, 53.0) << i;
    // Asked right after each failed CAN answer, to show that the time-out does not leave the
    // serial link waiting.
    EXPECT_EQ(serial.Transact(Bytes{0xFD}), kStatusAnswer) << i << ": RS232 answers on its own";
  }
  mcu.can().bus_acknowledges = true;
  CanHost can(mcu);
  // Asks for the status because its answer starts with 0xFF, while a leftover SYNCH answer would
  // be 0xFE 0x00; the two cannot be confused.
  const auto first = can.Transact(CanHost::Request(Bytes{0xFD}), 20);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->frame, Response(kStatusAnswer)) << "the GET_STATUS answer, not a stale SYNCH answer";
  EXPECT_TRUE(can.Collect(1, 20).empty()) << "and nothing after it";
}

}  // namespace
