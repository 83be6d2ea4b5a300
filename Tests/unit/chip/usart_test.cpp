// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// The USART model against RM0091: frozen configuration, character timing from BRR and the kernel
// clock, the double-buffered transmitter, the single receive register with overrun, the line's far end.
#include <gtest/gtest.h>

#include <vector>

#include "Chip/chip.h"

namespace {

constexpr std::uint32_t kBase = 0x40004400, kCr1 = kBase + 0x00, kCr2 = kBase + 0x04, kCr3 = kBase + 0x08,
                        kBrr = kBase + 0x0C, kIsr = kBase + 0x1C, kIcr = kBase + 0x20, kRdr = kBase + 0x24,
                        kTdr = kBase + 0x28;
constexpr std::uint32_t kOvrDis = 1u << 12;
constexpr std::uint32_t kUe = 1u << 0, kRe = 1u << 2, kTe = 1u << 3, kRxneIe = 1u << 5, kPce = 1u << 10, kM0 = 1u << 12,
                        kOver8 = 1u << 15;
constexpr std::uint32_t kOre = 1u << 3, kFe = 1u << 1, kRxne = 1u << 5, kTc = 1u << 6, kTxe = 1u << 7;
constexpr std::uint32_t kRccCfgr = 0x40021004, kRccApb1Enr = 0x4002101C, kRccCfgr3 = 0x40021030;
constexpr std::uint32_t kBrr57600At8MHz = 139;        // 57554 baud
constexpr std::uint64_t kCharPsAt8MHz = 173'750'000;  // 10 bits of 139 / 8 MHz

class UsartModel : public ::testing::Test {
 protected:
  UsartModel() {
    mcu.access_cycles = 0;  // character times stay exact
    mcu.Write(kRccApb1Enr, 1u << 17, 4);
  }
  void Enable(std::uint32_t brr, std::uint32_t cr1 = kTe | kRe) {
    mcu.Write(kBrr, brr, 4);
    mcu.Write(kCr1, cr1, 4);
    mcu.Write(kCr1, cr1 | kUe, 4);
  }
  std::uint64_t Now() { return mcu.clock().NowPs(); }
  void AdvanceTo(std::uint64_t ps) { mcu.clock().AdvanceToPs(ps); }
  // Writes bytes as a driver polling TXE would, each as soon as TDR is free.
  void SendPolled(const std::vector<std::uint8_t>& bytes) {
    for (std::uint8_t b : bytes) {
      while ((mcu.Read(kIsr, 4) & kTxe) == 0) AdvanceTo(mcu.usart2().NextEventPs());
      mcu.Write(kTdr, b, 4);
    }
  }
  void WaitIdle() {
    while (!mcu.usart2().TransmitterIdle()) AdvanceTo(mcu.usart2().NextEventPs());
  }

  chip::Chip mcu;
};

TEST_F(UsartModel, ConfigurationFieldsAreFrozenWhileEnabled) {
  struct Case {
    const char* name;
    std::uint32_t addr, bits;
    bool frozen;
  };
  const Case cases[] = {
      {"CR1.M0", kCr1, kM0, true},          {"CR1.OVER8", kCr1, kOver8, true},    {"CR1.PCE", kCr1, kPce, true},
      {"CR1.RXNEIE", kCr1, kRxneIe, false}, {"CR1.TE", kCr1, kTe, false},         {"CR2.STOP", kCr2, 2u << 12, true},
      {"CR3.HDSEL", kCr3, 1u << 3, true},   {"CR3.CTSIE", kCr3, 1u << 10, false}, {"BRR", kBrr, 0x8000u, true},
  };
  Enable(kBrr57600At8MHz, kRe);
  for (const Case& c : cases) {
    mcu.Write(c.addr, mcu.Peek(c.addr) | c.bits, 4);
    EXPECT_EQ(mcu.Peek(c.addr) & c.bits, c.frozen ? 0u : c.bits) << c.name << " with UE set";
    mcu.Write(c.addr, mcu.Peek(c.addr) & ~c.bits, 4);
  }
  mcu.Write(kCr1, mcu.Peek(kCr1) & ~kUe, 4);
  for (const Case& c : cases) {
    mcu.Write(c.addr, mcu.Peek(c.addr) | c.bits, 4);
    EXPECT_EQ(mcu.Peek(c.addr) & c.bits, c.bits) << c.name << " with UE clear";
  }
}

TEST_F(UsartModel, CharacterTimeFollowsBrrOversamplingAndTheKernelClock) {
  struct Case {
    const char* name;
    std::uint32_t cfgr, cfgr3, brr, cr1;
    std::uint64_t char_ps;
  };
  const Case cases[] = {
      {"PCLK 8 MHz", 0, 0, kBrr57600At8MHz, 0, kCharPsAt8MHz},
      {"PCLK 4 MHz (APB /2)", 4u << 8, 0, kBrr57600At8MHz, 0, 2 * kCharPsAt8MHz},
      {"HSI kernel clock beside a halved PCLK", 4u << 8, 3u << 16, kBrr57600At8MHz, 0, kCharPsAt8MHz},
      {"8x oversampling, USARTDIV 0x116 as BRR 0x113", 0, 0, 0x113, kOver8, kCharPsAt8MHz},
      {"9 data bits", 0, 0, kBrr57600At8MHz, kM0, 11 * kCharPsAt8MHz / 10},
  };
  for (const Case& c : cases) {
    mcu.Write(kCr1, 0, 4);
    mcu.Write(kRccCfgr, c.cfgr, 4);
    mcu.Write(kRccCfgr3, c.cfgr3, 4);
    Enable(c.brr, kTe | c.cr1);
    WaitIdle();  // the idle frame a freshly enabled transmitter sends
    const std::uint64_t t0 = Now();
    SendPolled({0x55, 0xA0, 0x0F});
    WaitIdle();
    const auto sent = mcu.usart2().TakeTransmitted();
    ASSERT_EQ(sent.size(), 3u) << c.name;
    for (std::size_t i = 0; i < sent.size(); i++) {
      EXPECT_EQ(sent[i].at_ps, t0 + (i + 1) * c.char_ps) << c.name << ", byte " << i;
    }
  }
}

TEST_F(UsartModel, TransmitterIsDoubleBufferedAndStartsWithAnIdleFrame) {
  Enable(kBrr57600At8MHz);
  const std::uint64_t enabled = Now();
  mcu.Write(kTdr, 'A', 4);
  EXPECT_EQ(mcu.Read(kIsr, 4) & (kTxe | kTc), 0u) << "A waits behind the idle frame";
  AdvanceTo(enabled + kCharPsAt8MHz);
  EXPECT_NE(mcu.Read(kIsr, 4) & kTxe, 0u) << "A moved into the shift register";
  mcu.Write(kTdr, 'B', 4);
  EXPECT_EQ(mcu.Read(kIsr, 4) & kTxe, 0u);
  AdvanceTo(enabled + 2 * kCharPsAt8MHz);
  EXPECT_NE(mcu.Read(kIsr, 4) & kTxe, 0u) << "B moved on when A had left";
  EXPECT_EQ(mcu.Read(kIsr, 4) & kTc, 0u);
  AdvanceTo(enabled + 3 * kCharPsAt8MHz);
  EXPECT_NE(mcu.Read(kIsr, 4) & kTc, 0u);
  const auto sent = mcu.usart2().TakeTransmitted();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].value, 'A');
  EXPECT_EQ(sent[0].at_ps, enabled + 2 * kCharPsAt8MHz);
  EXPECT_EQ(sent[1].value, 'B');
  EXPECT_EQ(sent[1].at_ps, enabled + 3 * kCharPsAt8MHz);
}

// The overrun trap of this USART generation: once ORE is set, no byte reaches RDR and RXNE stays
// clear, even after RDR has been read, until ICR.ORECF clears ORE. With CR3.OVRDIS the newest byte
// replaces the unread one instead.
TEST_F(UsartModel, OverrunHoldsOffReceptionUntilOrecfUnlessDetectionIsOff) {
  struct Case {
    const char* name;
    bool ovrdis;
    std::uint32_t flags_after_two;  // RXNE and ORE once 0x11 and 0x22 have come unread
    std::uint32_t rdr_after_two;
    std::uint32_t flags_after_three;  // after RDR was read and 0x33 came
    std::uint32_t rdr_after_three;
  };
  const Case cases[] = {
      {"overrun detection on", false, kRxne | kOre, 0x11, kOre, 0x11},
      {"OVRDIS", true, kRxne, 0x22, kRxne, 0x33},
  };
  for (const Case& c : cases) {
    mcu.Write(kCr1, 0, 4);
    mcu.Write(kCr3, c.ovrdis ? kOvrDis : 0u, 4);
    Enable(kBrr57600At8MHz);
    const std::uint8_t bytes[] = {0x11, 0x22};
    const std::uint64_t t0 = Now(), ch = mcu.usart2().LineCharPs();
    mcu.usart2().HostSend(bytes);
    AdvanceTo(t0 + ch - 200'000);  // a cycle is 125 ns at 8 MHz
    EXPECT_EQ(mcu.Read(kIsr, 4) & kRxne, 0u) << c.name << ": not before its stop bit";
    AdvanceTo(t0 + 2 * ch);
    EXPECT_EQ(mcu.Read(kIsr, 4) & (kRxne | kOre), c.flags_after_two) << c.name;
    EXPECT_EQ(mcu.Read(kRdr, 4), c.rdr_after_two) << c.name;
    EXPECT_EQ(mcu.Read(kIsr, 4) & kRxne, 0u) << c.name << ": reading RDR clears RXNE";
    const std::uint8_t third = 0x33;
    mcu.usart2().HostSend({&third, 1});
    AdvanceTo(mcu.usart2().HostLineFreeAtPs());
    EXPECT_EQ(mcu.Read(kIsr, 4) & (kRxne | kOre), c.flags_after_three) << c.name;
    EXPECT_EQ(mcu.Read(kRdr, 4), c.rdr_after_three) << c.name;
    mcu.Write(kIcr, kOre, 4);
    EXPECT_EQ(mcu.Read(kIsr, 4) & kOre, 0u) << c.name << ": ORECF";
    const std::uint8_t fourth = 0x44;
    mcu.usart2().HostSend({&fourth, 1});
    AdvanceTo(mcu.usart2().HostLineFreeAtPs());
    EXPECT_EQ(mcu.Read(kIsr, 4) & (kRxne | kOre), kRxne) << c.name << ": reception goes on after ORECF";
    EXPECT_EQ(mcu.Read(kRdr, 4), 0x44u) << c.name;
  }
}

// Each end samples the other's line levels at its own frame format and rate.
TEST_F(UsartModel, LineFormatsThatDifferGiveErrorsAndGarbageBothWays) {
  using chip::Parity;
  constexpr std::uint32_t kPs = 1u << 9, kM1 = 1u << 28, kStop2 = 2u << 12;
  constexpr std::uint32_t kPe = 1u << 0;
  struct Case {
    const char* name;
    std::uint32_t brr, cr1, cr2;
    chip::LineFormat host;
    std::uint8_t byte;
    std::uint32_t usart_flags;  // PE and FE as USART2 takes the host's byte
    std::uint16_t usart_got;    // RDR, the parity bit included
    bool host_fe, host_pe;      // the host taking the same byte from USART2
    std::uint8_t host_got;
  };
  const chip::LineFormat k8n1{57600, 8, Parity::kNone, 2};
  const Case cases[] = {
      {"57600 8N1 both", kBrr57600At8MHz, 0, 0, k8n1, 0x5A, 0, 0x5A, false, false, 0x5A},
      {"2.2 % slow", 142, 0, 0, k8n1, 0x5A, 0, 0x5A, false, false, 0x5A},
      {"8E1 both", kBrr57600At8MHz, kM0 | kPce, 0, {57600, 8, Parity::kEven, 2}, 0x5B, 0, 0x15B, false, false, 0x5B},
      {"7O1 both", kBrr57600At8MHz, kPce | kPs, 0, {57600, 7, Parity::kOdd, 2}, 0x5A, 0, 0xDA, false, false, 0x5A},
      {"8E1 against 8O1",
       kBrr57600At8MHz,
       kM0 | kPce,
       0,
       {57600, 8, Parity::kOdd, 2},
       0x5A,
       kPe,
       0x15A,
       false,
       true,
       0x5A},
      // The host's parity bit where USART2 expects its stop bit, USART2's stop bit (1) where the host
      // expects parity: for 0x5B (five ones) odd parity fails both ways, even passes both ways.
      {"8N1 against 8O1", kBrr57600At8MHz, 0, 0, {57600, 8, Parity::kOdd, 2}, 0x5B, kFe, 0x5B, false, true, 0x5B},
      {"8N1 against 8E1", kBrr57600At8MHz, 0, 0, {57600, 8, Parity::kEven, 2}, 0x5B, 0, 0x5B, false, false, 0x5B},
      // 7 data bits: the host's bit 7 never crosses, USART2's eighth bit is the host's stop bit.
      {"7N1 against 8N1", kBrr57600At8MHz, kM1, 0, k8n1, 0x5A, kFe, 0x5A, false, false, 0xDA},
      {"8N1 against 7N1", kBrr57600At8MHz, 0, 0, {57600, 7, Parity::kNone, 2}, 0x5A, 0, 0xDA, true, false, 0x5A},
      {"8N2 against 8N1", kBrr57600At8MHz, 0, kStop2, k8n1, 0x5A, 0, 0x5A, false, false, 0x5A},
      // Two of USART2's bits to one of the host's: each end takes a byte, neither the one sent.
      {"115200 against 57600", 69, 0, 0, k8n1, 0x5A, 0, 0x98, false, false, 0xFE},
  };
  for (const Case& c : cases) {
    mcu.Write(kCr1, 0, 4);
    mcu.Write(kCr2, c.cr2, 4);
    Enable(c.brr, kTe | kRe | c.cr1);
    mcu.usart2().line = c.host;
    mcu.usart2().HostSend({&c.byte, 1});
    AdvanceTo(mcu.usart2().HostLineFreeAtPs());
    EXPECT_EQ(mcu.Read(kIsr, 4) & (kPe | kFe | kRxne), c.usart_flags | kRxne) << c.name;
    EXPECT_EQ(mcu.Read(kRdr, 4), c.usart_got) << c.name;
    mcu.Write(kIcr, kPe | kFe, 4);
    mcu.Write(kTdr, c.byte, 4);
    WaitIdle();
    const auto sent = mcu.usart2().TakeTransmitted();
    ASSERT_EQ(sent.size(), 1u) << c.name;
    EXPECT_EQ(sent[0].framing_error, c.host_fe) << c.name;
    EXPECT_EQ(sent[0].parity_error, c.host_pe) << c.name;
    EXPECT_EQ(sent[0].value, c.host_got) << c.name;
  }
}

// One stop bit into a receiver that waits for two: back to back, the next start bit falls in the
// receiver's second stop bit, it misses it and syncs on a later falling edge.
TEST_F(UsartModel, BackToBackAtOneStopBitIntoTwoLosesTheFrameSync) {
  mcu.Write(kCr2, 2u << 12, 4);
  mcu.Write(kCr3, kOvrDis, 4);
  Enable(kBrr57600At8MHz, kTe | kRe);
  const std::uint8_t bytes[] = {0x55, 0x55};
  mcu.usart2().HostSend(bytes);
  AdvanceTo(mcu.usart2().HostLineFreeAtPs());
  // The second 0x55's first falling edge is its data bit 1: what follows, shifted, reads 0xD5.
  EXPECT_EQ(mcu.Read(kIsr, 4) & (kFe | kRxne), kRxne);
  EXPECT_EQ(mcu.Read(kRdr, 4), 0xD5u);
}

TEST_F(UsartModel, BreakFromTheHostIsAFramingErrorWithZero) {
  Enable(kBrr57600At8MHz, kTe | kRe);
  mcu.usart2().HostSendBreak();
  AdvanceTo(mcu.usart2().HostLineFreeAtPs());
  EXPECT_EQ(mcu.Read(kIsr, 4) & (kFe | kRxne), kFe | kRxne);
  EXPECT_EQ(mcu.Read(kRdr, 4), 0u);
  EXPECT_EQ(mcu.usart2().receive_errors().framing, 1u);
}

TEST_F(UsartModel, StoppedReceiverOrUsartLosesTheLine) {
  Enable(kBrr57600At8MHz, kTe);
  const std::uint8_t byte = 0x42;
  mcu.usart2().HostSend({&byte, 1});
  AdvanceTo(mcu.usart2().HostLineFreeAtPs());
  EXPECT_EQ(mcu.Read(kIsr, 4) & kRxne, 0u) << "RE clear";

  mcu.Write(kCr1, kTe | kRe | kUe, 4);
  mcu.usart2().HostSend({&byte, 1});
  mcu.usart2().HostSend({&byte, 1});
  AdvanceTo(mcu.usart2().HostLineFreeAtPs());
  mcu.Write(kTdr, 0x99, 4);
  ASSERT_EQ(mcu.Read(kIsr, 4) & (kRxne | kOre), kRxne | kOre);
  mcu.Write(kCr1, kTe | kRe, 4);  // UE cleared: flags back to reset, the byte being sent dropped
  EXPECT_EQ(mcu.Read(kIsr, 4) & 0xFFu, kTxe | kTc);
  mcu.clock().AdvanceMs(1);
  EXPECT_TRUE(mcu.usart2().TakeTransmitted().empty());
}

TEST_F(UsartModel, LostCharactersNeverReachTheOtherEndEitherWay) {
  Enable(kBrr57600At8MHz, kTe | kRe | kUe);
  mcu.Write(kCr3, kOvrDis, 4);
  mcu.usart2().LoseCharacters(2);
  const std::uint8_t from_host[] = {0x11, 0x22, 0x33};
  mcu.usart2().HostSend(from_host);
  AdvanceTo(mcu.usart2().HostLineFreeAtPs());
  EXPECT_EQ(mcu.Read(kIsr, 4) & (kRxne | kFe), kRxne);
  EXPECT_EQ(mcu.Read(kRdr, 4), 0x33u) << "the first two lost";

  mcu.usart2().LoseCharacters(1);
  SendPolled({0x44, 0x55});
  WaitIdle();
  const auto sent = mcu.usart2().TakeTransmitted();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].value, 0x55);
}

TEST_F(UsartModel, ReceivedByteRaisesItsInterruptOnlyWhenEnabled) {
  for (const std::uint32_t ie : {0u, kRxneIe}) {
    mcu.ppb().irq_pending = 0;
    mcu.Write(kCr1, 0, 4);
    Enable(kBrr57600At8MHz, kRe | ie);
    const std::uint8_t byte = 0x42;
    mcu.usart2().HostSend({&byte, 1});
    AdvanceTo(mcu.usart2().HostLineFreeAtPs());
    mcu.Sync();
    EXPECT_EQ((mcu.ppb().irq_pending >> 28) & 1u, ie ? 1u : 0u) << "RXNEIE " << (ie != 0);
  }
}

}  // namespace
