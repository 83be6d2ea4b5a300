// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// The bxCAN model against RM0091: mode hand-shakes, bit timing, frame times with stuff bits,
// acknowledgement and retransmission, mailbox priority, filter banks, the receive FIFOs, wake-up,
// interrupts, and the other node on the bus.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

#include "Chip/can_sampling.h"
#include "Chip/chip.h"

namespace {

using chip::CanFrame;

constexpr std::uint32_t kCan = 0x40006400, kMcr = kCan + 0x000, kMsr = kCan + 0x004, kTsr = kCan + 0x008,
                        kRf0r = kCan + 0x00C, kIer = kCan + 0x014, kEsr = kCan + 0x018, kBtr = kCan + 0x01C,
                        kTi0r = kCan + 0x180, kRi0r = kCan + 0x1B0, kFmr = kCan + 0x200, kFm1r = kCan + 0x204,
                        kFs1r = kCan + 0x20C, kFfa1r = kCan + 0x214, kFa1r = kCan + 0x21C, kF0r1 = kCan + 0x240;
constexpr std::uint32_t kInrq = 1u << 0, kSleep = 1u << 1, kTxfp = 1u << 2, kRflm = 1u << 3, kNart = 1u << 4,
                        kAwum = 1u << 5, kAbom = 1u << 6, kReset = 1u << 15;
constexpr std::uint32_t kInak = 1u << 0, kSlak = 1u << 1, kWkui = 1u << 3;
constexpr std::uint32_t kRqcp0 = 1u << 0, kTxok0 = 1u << 1, kAlst0 = 1u << 2, kTerr0 = 1u << 3, kAbrq0 = 1u << 7,
                        kTme0 = 1u << 26, kTmeAll = 7u << 26;
constexpr std::uint32_t kFull = 1u << 3, kFovr = 1u << 4, kRfom = 1u << 5;
constexpr std::uint32_t kTmeie = 1u << 0, kFmpie0 = 1u << 1, kFovie0 = 1u << 3;
constexpr std::uint32_t kTxrq = 1u << 0;
constexpr std::uint32_t kRccApb1Rstr = 0x40021010, kRccApb1Enr = 0x4002101C, kCanBit = 1u << 25;
constexpr unsigned kCanIrq = 30;

// At the reset clock of 8 MHz: BRP 1 gives 4 MHz quanta, 1 + 5 + 2 of them a bit: 500 kbit/s.
constexpr std::uint32_t kBtr500k = 0x00140001, kBtr250k = 0x00140003;
// Times are in picoseconds: a microsecond is 1,000,000 of them and a bit at 500 kbit/s is 2 us.
constexpr std::uint64_t kUs = 1'000'000, kBitPs = 2 * kUs;

// The layout shared by the transmit and receive mailboxes: a standard identifier from bit 21, an
// extended one from bit 3, IDE in bit 2 and RTR in bit 1. 0x7E1 as a data frame gives 0xFC200000,
// and as a remote frame 0xFC200002.
std::uint32_t IdWord(const CanFrame& f) { return (f.extended ? (f.id << 3) | 4u : f.id << 21) | (f.remote ? 2u : 0u); }
// Packs four bytes with the lowest first, from 0 or 4. The last byte is widened to unsigned before
// its shift, since a value of 0x80 or more shifted by 24 would not fit a signed int.
std::uint32_t DataWord(const CanFrame& f, unsigned from) {
  return f.data[from] | f.data[from + 1] << 8 | f.data[from + 2] << 16 | std::uint32_t{f.data[from + 3]} << 24;
}

class CanModel : public ::testing::Test {
 protected:
  CanModel() { Fresh(); }

  // A chip just out of reset with the CAN clock on. Register accesses take no time here, so frame
  // times stay exact.
  void Fresh() {
    // The old chip is destroyed with its callbacks and bus settings, so a test that loops over
    // cases has to set on_bus_off, bus_bitrate and the like again after each call. The accessors
    // below look the chip up anew for the same reason.
    chip_ = std::make_unique<chip::Chip>();
    mcu().access_cycles = 0;
    mcu().Write(kRccApb1Enr, kCanBit, 4);
  }
  chip::Chip& mcu() { return *chip_; }
  chip::BxCan& can() { return chip_->can(); }
  std::uint64_t Now() { return mcu().clock().NowPs(); }
  void AdvanceTo(std::uint64_t ps) { mcu().clock().AdvanceToPs(ps); }
  std::uint32_t Reg(std::uint32_t addr) { return mcu().Read(addr, 4); }
  void Put(std::uint32_t addr, std::uint32_t value) { mcu().Write(addr, value, 4); }

  // Advances in 1 us steps until done() or limit_ps have passed; true when done.
  bool Await(const std::function<bool()>& done, std::uint64_t limit_ps = 100'000 * kUs) {
    // The condition is tested before the deadline, so one already true takes no time and one that
    // becomes true at the limit still counts. A change is noticed up to 1 us late. The default
    // limit is 100 ms.
    const std::uint64_t end = Now() + limit_ps;
    while (!done()) {
      if (Now() >= end) return false;
      mcu().clock().AdvanceUs(1);
    }
    return true;
  }
  // Compares both acknowledge bits at once: kInak is initialisation, kSlak is sleep, and 0 means
  // on the bus.
  bool AwaitMode(std::uint32_t msr) {
    return Await([&] { return (Reg(kMsr) & (kInak | kSlak)) == msr; });
  }
  // Writes the whole of MCR, so SLEEP is cleared and options set earlier are lost unless passed
  // again. A failed ASSERT leaves only this helper; the calling test carries on.
  void EnterInit(std::uint32_t options = 0) {
    Put(kMcr, kInrq | options);
    ASSERT_TRUE(AwaitMode(kInak));
  }
  // FINIT opens the filter registers and stops reception until it is cleared at the end. The bank
  // is switched on last, after its mode, width, FIFO and two words are in place.
  void SetFilter(unsigned bank, bool list, bool wide, unsigned fifo, std::uint32_t r1, std::uint32_t r2,
                 bool active = true) {
    const std::uint32_t bit = 1u << bank;
    // Changes this bank's bit only, so several banks can be set up one after another.
    auto put = [&](std::uint32_t addr, bool on) { Put(addr, (Reg(addr) & ~bit) | (on ? bit : 0u)); };
    Put(kFmr, 1);
    put(kFm1r, list);
    put(kFs1r, wide);
    put(kFfa1r, fifo == 1);
    // Each bank has two words, 8 bytes apart from the next bank's: bank 2 starts at kF0r1 + 0x10.
    Put(kF0r1 + 8 * bank, r1);
    Put(kF0r1 + 8 * bank + 4, r2);
    put(kFa1r, active);
    Put(kFmr, 0);
  }
  // Initialisation mode, the timing, a 32-bit mask filter taking every frame into FIFO 0, then onto the bus.
  void JoinBus(std::uint32_t options = 0, std::uint32_t btr = kBtr500k) {
    // The bit timing can be written only in initialisation mode, so it goes between entering and
    // leaving it. The final MCR write drops INRQ but repeats the options, which would otherwise be
    // cleared.
    EnterInit(options);
    Put(kBtr, btr);
    SetFilter(0, false, true, 0, 0, 0);
    Put(kMcr, options);
    ASSERT_TRUE(AwaitMode(0));
  }
  // TXRQ goes in last, with a second write of the identifier word: once it is set the mailbox is
  // pending and refuses further writes, so the length and data must already be there. Mailboxes
  // lie 0x10 bytes apart.
  void Request(unsigned box, const CanFrame& f) {
    const std::uint32_t at = kTi0r + 0x10 * box;
    Put(at, IdWord(f));
    Put(at + 4, f.dlc);
    Put(at + 8, DataWord(f, 0));
    Put(at + 12, DataWord(f, 4));
    Put(at, IdWord(f) | kTxrq);
  }
  // The number of frames waiting, 0 to 3. FIFO 1's register follows FIFO 0's by 4 bytes.
  std::uint32_t Fmp(unsigned fifo = 0) { return Reg(kRf0r + 4 * fifo) & 3u; }
  // The oldest frame of the FIFO, released; rdtr receives its DLC, FMI and time word.
  CanFrame TakeReceived(unsigned fifo = 0, std::uint32_t* rdtr = nullptr) {
    // All four words are read before RFOM is written, because releasing the frame puts the next
    // one in these registers.
    const std::uint32_t at = kRi0r + 0x10 * fifo, rir = Reg(at), dt = Reg(at + 4), lo = Reg(at + 8), hi = Reg(at + 12);
    CanFrame f;
    f.extended = rir & 4u;
    f.id = f.extended ? rir >> 3 : rir >> 21;
    f.remote = rir & 2u;
    f.dlc = dt & 0xFu;
    // Copies all eight bytes whatever the DLC, so those past the frame's length are left over from
    // an earlier frame. Comparing a whole frame works directly only while the data registers were
    // still zero before it.
    for (unsigned i = 0; i < 4; i++) {
      f.data[i] = static_cast<std::uint8_t>(lo >> (8 * i));
      f.data[4 + i] = static_cast<std::uint8_t>(hi >> (8 * i));
    }
    if (rdtr) *rdtr = dt;
    // FULL and FOVR are cleared by writing 1, so writing RFOM alone leaves them for the test to
    // see.
    Put(kRf0r + 4 * fifo, kRfom);
    return f;
  }
  std::vector<std::uint32_t> SentIds() {
    std::vector<std::uint32_t> ids;
    for (const auto& s : can().TakeSentFrames()) ids.push_back(s.frame.id);
    return ids;
  }

  std::unique_ptr<chip::Chip> chip_;
};

// The controller starts asleep: SLEEP is bit 1 of MCR and SLAK bit 1 of MSR. TSR's 0x1C000000 is
// the three mailbox-empty bits, 7 << 26, and FMR has FINIT set.
TEST_F(CanModel, ResetValuesAreThoseOfTheReferenceManual) {
  const struct {
    const char* name;
    std::uint32_t addr, value;
  } regs[] = {
      {"MCR", kMcr, 0x00010002}, {"MSR", kMsr, 0x00000C02}, {"TSR", kTsr, 0x1C000000}, {"RF0R", kRf0r, 0},
      {"ESR", kEsr, 0},          {"BTR", kBtr, 0x01230000}, {"FMR", kFmr, 0x2A1C0E01},
  };
  for (const auto& r : regs) EXPECT_EQ(Reg(r.addr), r.value) << r.name;
}

// Each case starts on a fresh chip, is led to its starting mode through initialisation, then gets
// one MCR write and time to settle.
TEST_F(CanModel, ModeRequestsReachTheModeTheStateMachineAllows) {
  enum Start { kAsleep, kInInit, kOnBus };
  struct Case {
    const char* name;
    Start start;
    std::uint32_t mcr;
    std::uint32_t msr;  // INAK and SLAK once settled
  };
  const Case cases[] = {
      {"asleep, INRQ with SLEEP still set: stays asleep", kAsleep, kInrq | kSleep, kSlak},
      {"asleep, INRQ alone: initialisation", kAsleep, kInrq, kInak},
      {"asleep, neither: normal", kAsleep, 0, 0},
      {"initialisation, SLEEP alone: sleep", kInInit, kSleep, kSlak},
      {"initialisation, both: stays in initialisation", kInInit, kInrq | kSleep, kInak},
      {"normal, both: initialisation", kOnBus, kInrq | kSleep, kInak},
      {"normal, SLEEP alone: sleep", kOnBus, kSleep, kSlak},
  };
  for (const Case& c : cases) {
    Fresh();
    // BTR keeps its reset value in this test: 1 + 4 + 3 quanta of 125 ns, or 1 us a bit. The 11
    // recessive bits needed to join take 11 us, so 1000 us is ample for any change of mode.
    auto settle = [&] { mcu().clock().AdvanceUs(1000); };
    if (c.start != kAsleep) {
      Put(kMcr, kInrq);
      settle();
    }
    // The bus is reached only by way of initialisation, which the step above has already entered.
    if (c.start == kOnBus) {
      Put(kMcr, 0);
      settle();
    }
    Put(kMcr, c.mcr);
    settle();
    EXPECT_EQ(Reg(kMsr) & (kInak | kSlak), c.msr) << c.name;
  }
}

TEST_F(CanModel, HandShakesTakeTimeAndJoiningWaitsForElevenRecessiveBits) {
  Put(kMcr, kInrq);
  // Register accesses take no time in this fixture, so this read happens at the very instant of
  // the request.
  EXPECT_EQ(Reg(kMsr) & (kInak | kSlak), kSlak) << "not yet acknowledged";
  ASSERT_TRUE(AwaitMode(kInak));
  Put(kBtr, kBtr500k);

  const std::uint64_t leave = Now();
  Put(kMcr, 0);
  // Eleven bits of 2 us are 22 us; this looks at 21 us and the next step at 22 us.
  AdvanceTo(leave + 11 * kBitPs - kUs);
  EXPECT_EQ(Reg(kMsr) & kInak, kInak) << "before the 11th recessive bit";
  AdvanceTo(leave + 11 * kBitPs);
  EXPECT_EQ(Reg(kMsr) & kInak, 0u) << "on the bus";

  // Back in initialisation, another node's frame occupies the bus. Nobody acknowledges it, so its
  // ACK slot (bit 42 of this frame) is followed by a 6-bit error flag: the last dominant bit is 48.
  EnterInit();
  // A filter that accepts everything, so that the empty FIFO at the end is due to joining late and
  // not to filtering.
  SetFilter(0, false, true, 0, 0, 0);
  const std::uint64_t sof = Now();
  can().InjectFrame(CanFrame::Data(0x000, {}));
  mcu().clock().AdvanceUs(10);
  // INRQ is dropped 10 us into the frame, which is five bits after its start.
  Put(kMcr, 0);
  // 48 bits up to the last dominant one and 11 recessive ones make 59 bits, or 118 us; the check
  // comes at 117 us and again at 118 us.
  AdvanceTo(sof + (48 + 11) * kBitPs - kUs);
  EXPECT_EQ(Reg(kMsr) & kInak, kInak) << "the frame's bits are not all recessive";
  AdvanceTo(sof + (48 + 11) * kBitPs);
  EXPECT_EQ(Reg(kMsr) & kInak, 0u);
  EXPECT_EQ(Fmp(), 0u) << "a frame that began before the controller joined is not received";
}

// Tries the write in each of the three modes. The two values differ only in the prescaler, so a
// write that got through would show at once.
TEST_F(CanModel, BitTimingIsWritableOnlyInInitialisationMode) {
  Put(kBtr, kBtr250k);
  EXPECT_EQ(Reg(kBtr), 0x01230000u) << "asleep";
  EnterInit();
  Put(kBtr, kBtr500k);
  EXPECT_EQ(Reg(kBtr), kBtr500k);
  Put(kMcr, 0);
  ASSERT_TRUE(AwaitMode(0));
  Put(kBtr, kBtr250k);
  EXPECT_EQ(Reg(kBtr), kBtr500k) << "on the bus";
}

// Frame lengths up to the end of the end-of-frame field, stuff bits included; an all-zero frame
// gets one stuff bit after every five of its 34 bits up to the CRC: 44 + 6.
TEST_F(CanModel, FramesTakeTheirStuffedBitsAtTheConfiguredRate) {
  struct Case {
    const char* name;
    std::uint32_t btr, bitrate;
    CanFrame frame;
    std::uint64_t bits;
  };
  const Case cases[] = {
      {"all zero", kBtr500k, 500'000, CanFrame::Data(0x000, {}), 50},
      {"all zero at 250 kbit/s", kBtr250k, 250'000, CanFrame::Data(0x000, {}), 50},
      {"2 bytes", kBtr500k, 500'000, CanFrame::Data(0x7E1, {0xFE, 0x00}), 65},
      {"8 bytes", kBtr500k, 500'000, CanFrame::Data(0x7E1, {0xFF, 0x10, 0x00, 0x08, 0x08, 0x00, 0x01, 0x01}), 119},
      {"extended, 8 bytes", kBtr500k, 500'000, CanFrame::Data(0x1ABCDEF, {0, 1, 2, 3, 4, 5, 6, 7}, true), 140},
      {"remote, DLC 8", kBtr500k, 500'000, CanFrame::Remote(0x667, 8), 44},
  };
  for (const Case& c : cases) {
    Fresh();
    // In picoseconds: 2,000,000 at 500 kbit/s and 4,000,000 at 250 kbit/s. The 50-bit frame thus
    // takes 100 us or 200 us.
    const std::uint64_t bit = 1'000'000'000'000ull / c.bitrate;
    // The other node has to run at the controller's rate, or it would not acknowledge the frame.
    // It is set after Fresh, which brings in a new chip with default bus settings.
    can().bus_bitrate = c.bitrate;
    JoinBus(0, c.btr);

    const std::uint64_t start = Now();
    Request(0, c.frame);
    // One microsecond before the last bit ends the mailbox is still pending, and at the exact end
    // it is empty, which pins the length down to the bit.
    AdvanceTo(start + c.bits * bit - kUs);
    EXPECT_EQ(Reg(kTsr) & kTme0, 0u) << c.name << ": sending";
    AdvanceTo(start + c.bits * bit);
    EXPECT_EQ(Reg(kTsr) & (kTme0 | kTxok0), kTme0 | kTxok0) << c.name << ": sent";
    const auto sent = can().TakeSentFrames();
    ASSERT_EQ(sent.size(), 1u) << c.name;
    EXPECT_EQ(sent[0].frame, c.frame) << c.name;
    EXPECT_EQ(sent[0].start_ps, start) << c.name;
    EXPECT_EQ(sent[0].end_ps, start + c.bits * bit) << c.name;

    // The other way, after the 3-bit intermission.
    AdvanceTo(start + (c.bits + 3) * bit);
    const std::uint64_t sof = Now();
    can().InjectFrame(c.frame);
    AdvanceTo(sof + c.bits * bit - kUs);
    EXPECT_EQ(Fmp(), 0u) << c.name << ": receiving";
    AdvanceTo(sof + c.bits * bit);
    ASSERT_EQ(Fmp(), 1u) << c.name << ": received";
    // A whole-frame comparison is possible here because this is the first frame the fresh chip
    // receives, so the unused data bytes are still zero.
    EXPECT_EQ(TakeReceived(), c.frame) << c.name;
  }
}

TEST_F(CanModel, ANodeAtAnotherBitRateSeesNothingAndIsNotSeen) {
  // Joins without NART, so the unacknowledged request stays pending and can succeed once the rates
  // agree.
  JoinBus();
  can().bus_bitrate = 250'000;
  can().InjectFrame(CanFrame::Data(0x123, {1}));
  Request(0, CanFrame::Data(0x7E1, {2}));
  mcu().clock().AdvanceMs(20);
  EXPECT_EQ(Fmp(), 0u);
  EXPECT_EQ(Reg(kTsr) & kTme0, 0u) << "nobody at its rate acknowledges it";
  EXPECT_TRUE(SentIds().empty());

  can().bus_bitrate = 500'000;
  ASSERT_TRUE(Await([&] { return Reg(kTsr) & kTme0; }));
  EXPECT_EQ(SentIds(), std::vector<std::uint32_t>{0x7E1});
  EXPECT_EQ(Fmp(), 0u) << "the frame sent at the other rate is gone";
}

// TEC grows by 8 for each failed attempt until 128, reached after 16 of them. From then on a
// missing acknowledgement adds nothing, and the one success at the end takes it to 127.
TEST_F(CanModel, UnacknowledgedFrameIsSentAgainUntilSomeoneAcknowledgesIt) {
  JoinBus();
  can().bus_acknowledges = false;
  Request(0, CanFrame::Data(0x7E1, {1, 2}));
  mcu().clock().AdvanceMs(10);
  // TERR is set while RQCP and TME are not: an attempt has failed, but the request is still open.
  EXPECT_EQ(Reg(kTsr) & (kTme0 | kRqcp0 | kTxok0 | kTerr0), kTerr0) << "pending after failed attempts";
  const std::uint32_t esr = Reg(kEsr);
  EXPECT_EQ((esr >> 4) & 7u, 3u) << "acknowledgement error";
  EXPECT_EQ((esr >> 16) & 0xFFu, 128u) << "error passive and no further: a lone sender never goes bus-off";
  EXPECT_EQ(esr & 7u, 3u) << "EWGF and EPVF, not BOFF";
  EXPECT_TRUE(SentIds().empty());

  can().bus_acknowledges = true;
  ASSERT_TRUE(Await([&] { return Reg(kTsr) & kTme0; }));
  EXPECT_EQ(Reg(kTsr) & (kRqcp0 | kTxok0 | kTerr0), kRqcp0 | kTxok0);
  EXPECT_EQ((Reg(kEsr) >> 16) & 0xFFu, 127u);
  EXPECT_EQ((Reg(kEsr) >> 4) & 7u, 0u);
  EXPECT_EQ(SentIds(), std::vector<std::uint32_t>{0x7E1});
  Put(kTsr, kRqcp0);
  EXPECT_EQ(Reg(kTsr) & (kRqcp0 | kTxok0), 0u) << "RQCP written with 1 clears the mailbox's status";
}

// ESR's fields: LEC, TEC, REC, and the EWGF/EPVF/BOFF flags.
struct Esr {
  std::uint32_t lec, tec, rec, flags;
  bool operator==(const Esr&) const = default;
};
// Lets GoogleTest print the fields by name when two values differ.
std::ostream& operator<<(std::ostream& o, const Esr& e) {
  return o << "LEC " << e.lec << " TEC " << e.tec << " REC " << e.rec << " flags " << e.flags;
}
// LEC is in bits 4 to 6, TEC in 16 to 23 and REC in the top byte, which needs no mask. Of the
// flags, 1 is EWGF, 2 is EPVF and 4 is BOFF.
Esr Split(std::uint32_t esr) { return {(esr >> 4) & 7u, (esr >> 16) & 0xFFu, esr >> 24, esr & 7u}; }

// Each spoiled attempt adds 8 to TEC and the success takes 1 off: three give 24 - 1 = 23. With
// NART there is no second attempt, so TEC stays at 8 and LEC keeps its last error.
TEST_F(CanModel, ACorruptedFrameEndsInAnErrorFrameAndIsSentAgainUnlessNart) {
  struct Case {
    const char* name;
    std::uint32_t mcr;
    unsigned corrupted;
    std::vector<std::uint32_t> sent;
    Esr esr;
  };
  const Case cases[] = {
      {"retransmitted", 0, 1, {0x7E1}, {0, 7, 0, 0}},  // +8 for the bit error, -1 for the success
      {"three times", 0, 3, {0x7E1}, {0, 23, 0, 0}},
      {"NART: one attempt", kNart, 1, {}, {4, 8, 0, 0}},  // a bit recessive error
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    JoinBus(c.mcr);
    can().CorruptFrames(c.corrupted);
    Request(0, CanFrame::Data(0x7E1, {1, 2}));
    ASSERT_TRUE(Await([&] { return Reg(kTsr) & kTme0; }));
    // The mailbox empties either way; only TXOK or TERR tells whether the frame went out.
    EXPECT_EQ(Reg(kTsr) & (kTxok0 | kTerr0), c.sent.empty() ? kTerr0 : kTxok0);
    EXPECT_EQ(SentIds(), c.sent);
    EXPECT_EQ(Split(Reg(kEsr)), c.esr);
  }
}

// Each of the two spoiled attempts adds 1 to REC and the good third one takes 1 off, leaving 1.
// The first wait steps by 1 us and so stops after the first error, before the sender has repeated
// its frame.
TEST_F(CanModel, ACorruptedFrameOfTheOtherNodeCountsAReceiveErrorAndComesAgain) {
  JoinBus();
  can().CorruptFrames(2);
  can().InjectFrame(CanFrame::Data(0x667, {0xFF, 0}));
  ASSERT_TRUE(Await([&] { return Split(Reg(kEsr)).rec == 1; }));
  EXPECT_EQ(Split(Reg(kEsr)).lec, 1u) << "the sender's error flag: six equal bits, a stuff error";
  EXPECT_EQ(Fmp(), 0u);
  ASSERT_TRUE(Await([&] { return Fmp() == 1; }));
  EXPECT_EQ(TakeReceived().id, 0x667u) << "the sender's third attempt";
  EXPECT_EQ(Split(Reg(kEsr)), (Esr{0, 0, 1, 0})) << "two errors, one success";
  mcu().clock().AdvanceMs(1);
  EXPECT_EQ(Fmp(), 0u) << "once only";
}

TEST_F(CanModel, BitErrorsDriveTheSenderBusOffAndItRecoversAfter128RunsOf11RecessiveBits) {
  // 128 x 11 x 2 us, or 2.816 ms.
  constexpr std::uint64_t kRecoveryPs = 128 * 11 * kBitPs;
  for (const bool abom : {true, false}) {
    SCOPED_TRACE(abom ? "ABOM" : "by INRQ");
    Fresh();
    JoinBus(abom ? kAbom : 0);
    // Collects every report of bus-off and of recovery; the last check wants exactly one of each,
    // in that order.
    std::vector<bool> changes;
    can().on_bus_off = [&](bool off) { changes.push_back(off); };
    Put(kIer, (1u << 10) | (1u << 15));  // BOFIE, ERRIE
    can().SpoilOwnFramesUntilBusOff();
    Request(0, CanFrame::Data(0x7E1, {1}));
    ASSERT_TRUE(Await([&] { return Reg(kEsr) & 4u; }));
    const std::uint64_t off_at = Now();
    // Each bit error adds 8, so the 32nd takes the count to 256, beyond what the 8-bit field can
    // show; it reads 255. Flags 7 are all three error states.
    EXPECT_EQ(Split(Reg(kEsr)), (Esr{4, 255, 0, 7})) << "32 bit errors: TEC past 255";
    EXPECT_TRUE(Reg(kMsr) & (1u << 2)) << "ERRI";
    EXPECT_EQ(Reg(kTsr) & kTme0, 0u) << "the request waits";
    EXPECT_TRUE(SentIds().empty());
    // With ABOM the recovery runs from the moment of bus-off. Without it, it runs from when
    // software has gone through initialisation and back, so the start is moved below.
    std::uint64_t from = off_at;
    if (!abom) {
      can().InjectFrame(CanFrame::Data(0x667, {1}));
      mcu().clock().AdvanceMs(20);
      EXPECT_EQ(Fmp(), 0u) << "a bus-off controller receives nothing";
      EXPECT_TRUE(Reg(kEsr) & 4u) << "without ABOM it stays bus-off until software asks";
      EnterInit();
      Put(kMcr, 0);
      // INAK clears here while BOFF is still set: leaving initialisation only starts the recovery.
      ASSERT_TRUE(AwaitMode(0));
      from = Now();
    }
    // Allows 100 bits, or 200 us, before the nominal time and 200 bits after it, since the exact
    // moment also depends on where the last error frame ended.
    AdvanceTo(from + kRecoveryPs - 100 * kBitPs);
    EXPECT_TRUE(Reg(kEsr) & 4u) << "not before 128 x 11 recessive bits";
    ASSERT_TRUE(Await([&] { return !(Reg(kEsr) & 4u); }, 1000 * kUs));
    EXPECT_LT(Now() - from, kRecoveryPs + 200 * kBitPs);
    EXPECT_EQ(Split(Reg(kEsr)).tec, 0u);
    ASSERT_TRUE(Await([&] { return Reg(kTsr) & kTme0; }));
    EXPECT_EQ(SentIds(), std::vector<std::uint32_t>{0x7E1}) << "the waiting request goes out";
    EXPECT_EQ(changes, (std::vector<bool>{true, false}));
  }
}

// A transceiver without power holds RX dominant: leaving initialisation, the controller never sees
// the 11 recessive bits it joins on, and nobody's frames reach it. Once the transceiver is on, it
// joins 11 bits later by itself.
TEST_F(CanModel, WithTheTransceiverOffTheControllerJoinsOnlyOnceItIsOn) {
  // MSR shows the RX line itself and its last sampled value; both read 0 while the line is held
  // dominant.
  constexpr std::uint32_t kRx = 1u << 11, kSamp = 1u << 10;
  can().SetTransceiverOn(false);
  EnterInit();
  Put(kBtr, kBtr500k);
  SetFilter(0, false, true, 0, 0, 0);
  Put(kMcr, 0);
  // Sent while the transceiver is off, so it must not turn up later: the only frame received at
  // the end is the one carrying 2.
  can().InjectFrame(CanFrame::Data(0x123, {1}));
  mcu().clock().AdvanceMs(20);
  EXPECT_EQ(Reg(kMsr) & (kInak | kRx | kSamp), kInak) << "in initialisation, RX dominant";
  EXPECT_EQ(Fmp(), 0u);

  can().SetTransceiverOn(true);
  const std::uint64_t on = Now();
  // 21 us after power returns, then 22 us: the eleven bits count from when the line becomes
  // recessive, not from when INRQ was dropped.
  AdvanceTo(on + 11 * kBitPs - kUs);
  EXPECT_EQ(Reg(kMsr) & (kInak | kRx), kInak | kRx) << "before the 11th recessive bit";
  AdvanceTo(on + 11 * kBitPs);
  EXPECT_EQ(Reg(kMsr) & kInak, 0u) << "on the bus";
  can().InjectFrame(CanFrame::Data(0x123, {2}));
  mcu().clock().AdvanceMs(1);
  ASSERT_EQ(Fmp(), 1u);
  EXPECT_EQ(TakeReceived(), CanFrame::Data(0x123, {2}));
}

// The line going dominant under a controller on the bus: a sender reads its recessive bits back
// dominant and, through the dominant bits after its error flag, goes bus-off; an idle receiver takes
// the line for a start of frame, meets a stuff error and becomes error passive. Bus-off ends only
// once the transceiver is back, 128 runs of 11 recessive bits later (with ABOM).
TEST_F(CanModel, LosingTheTransceiverDrivesASenderBusOffUntilItIsBack) {
  struct Case {
    const char* name;
    bool sending;
    Esr esr;
  };
  // The sender ends with a bit error, TEC past 255 and all three flags. The receiver ends with a
  // stuff error, REC at 128 and only the warning and passive flags, because receive errors never
  // lead to bus-off.
  const Case cases[] = {
      {"sending", true, {4, 255, 0, 7}},
      {"idle", false, {1, 0, 128, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    JoinBus(kAbom);
    if (c.sending) {
      Request(0, CanFrame::Data(0x7E1, {1}));
      // 20 us are 10 bits, so the frame is still on its way when the line is lost; TXM confirms
      // it.
      mcu().clock().AdvanceUs(20);
      ASSERT_NE(Reg(kMsr) & (1u << 8), 0u) << "TXM";
    }
    can().SetTransceiverOn(false);
    // No time has passed since the line was lost: the model brings the counters to their final
    // values at once.
    EXPECT_EQ(Split(Reg(kEsr)), c.esr);
    mcu().clock().AdvanceMs(20);
    EXPECT_EQ(Split(Reg(kEsr)), c.esr) << "as long as the line is held";
    EXPECT_TRUE(SentIds().empty());

    can().SetTransceiverOn(true);
    const std::uint64_t on = Now();
    if (c.sending) {
      AdvanceTo(on + 128 * 11 * kBitPs - 100 * kBitPs);
      EXPECT_TRUE(Reg(kEsr) & 4u) << "not before 128 x 11 recessive bits";
    }
    // The idle case passes straight away, never having been bus-off. The sender needs 2.816 ms,
    // within the limit of 4 ms.
    ASSERT_TRUE(Await([&] { return (Reg(kEsr) & 4u) == 0; }, 4000 * kUs));
    mcu().clock().AdvanceUs(30);  // 11 recessive bits, and it takes part again
    can().InjectFrame(CanFrame::Data(0x123, {2}));
    mcu().clock().AdvanceMs(1);
    EXPECT_EQ(Fmp(), 1u) << "receiving again";
    // A receiver whose REC was above 127 does not count down by one on a good frame but drops to
    // 119, below the passive limit. The sender's counters were cleared by the recovery.
    EXPECT_EQ(Split(Reg(kEsr)).rec, c.sending ? 0u : 119u) << "a good frame brings a passive receiver back";
    if (c.sending) {
      ASSERT_TRUE(Await([&] { return Reg(kTsr) & kTme0; }));
      EXPECT_EQ(SentIds(), std::vector<std::uint32_t>{0x7E1}) << "the waiting request goes out";
    }
  }
}

// Each node follows the other's clock through its resynchronisations, as far as its jump width
// makes up the drift between two edges. ISO 11898-1 allows each node a clock error of
// df = min(SJW / (20 * bit), PS2 / (2 * (13 * bit - PS2))) in quanta, so two nodes may differ by
// 2 * df. The bits here have the longest stretch between recessive-to-dominant edges that bit
// stuffing allows, 10 bits, throughout.
TEST_F(CanModel, FramesOfANodeWithAnotherClockGetThroughWithinTheJumpWidth) {
  // Five equal bits and then five of the other level, eleven times over: one recessive-to-dominant
  // edge in every ten bits.
  std::vector<bool> worst;
  for (unsigned i = 0; i < 110; i++) worst.push_back(i % 10 >= 5);
  // With 16 quanta, PS2 of 2 and a jump width of 2, df is the smaller of 2/320 = 0.00625 and 2/412
  // = 0.00485. Beyond it, what counts is the drift over ten bits: 160 quanta x 0.0124 = 1.98 is
  // made up by a jump of 2, while 160 x 0.0128 = 2.05 is not.
  struct Case {
    unsigned quanta, sample, jump_width;
    double off;  // the sender's clock, relative
    bool follows;
  };
  // A faster sender is the harder case at a late sample point: the receiver samples later and later
  // in each bit until an edge pulls it back by at most the jump width.
  const Case cases[] = {
      {16, 14, 2, 0, true},
      {16, 14, 2, 2 * 0.00485, true},  // 2 df
      {16, 14, 2, -2 * 0.00485, true},
      {16, 14, 2, 0.0124, true},  // just short of 2 quanta of drift in 10 bits
      {16, 14, 2, 0.0128, false},
      {16, 14, 2, -0.028, false},
      {16, 14, 1, 2 * 0.003125, true},  // 2 df
      {16, 14, 1, 2 * 0.00485, false},  // what a jump width of 2 allows
      {8, 6, 1, 2 * 0.00625, true},     // 2 df
      {8, 6, 1, 0.017, false},
  };
  for (const Case& c : cases) {
    // The receiver's bit is a nominal 2,000,000 ps, so 16 quanta are 125,000 ps each. The sender's
    // bit is divided by 1 + off: at 0.0124 it lasts 1,975,503 ps, and a negative value makes it
    // longer.
    const chip::CanBitTiming rx{c.quanta, c.sample, c.jump_width, 2'000'000 / c.quanta};
    EXPECT_EQ(chip::SamplesEveryBit(worst, static_cast<std::uint64_t>(2'000'000 / (1 + c.off)), rx), c.follows)
        << c.quanta << "/" << c.sample << "/" << c.jump_width << " at " << c.off;
  }

  // The data bits are runs of five, 00000 11111 and so on through the first five bytes, to keep
  // resynchronising edges scarce.
  const CanFrame frame = CanFrame::Data(0x7E1, {0x07, 0xC1, 0xF0, 0x7C, 0x1F, 0x07, 0xC1, 0xF0});
  // In the controller both ways: BTR's jump width for the other node's frames, the other node's own
  // for the controller's. 16 quanta of 250 ns at 8 MHz, the sample point after 14 of them.
  struct Way {
    const char* name;
    std::uint32_t btr;
    unsigned other_jump_width;
    double off;  // the other node's clock
    bool received, sent;
  };
  // A clock off by 0.012 drifts 160 x 0.012 = 1.92 quanta in ten bits, which a jump width of 2
  // makes up and one of 1 does not. In BTR the jump width is stored less one, in bits 24 and 25:
  // 0x011C0000 means 2 and 0x001C0000 means 1.
  const Way ways[] = {
      {"jump width 2 both", 0x011C0000, 2, 0.012, true, true},
      {"jump width 1 here", 0x001C0000, 2, 0.012, false, true},
      {"jump width 1 there", 0x011C0000, 1, -0.012, true, false},
  };
  for (const Way& w : ways) {
    SCOPED_TRACE(w.name);
    Fresh();
    can().bus_bitrate = static_cast<std::uint32_t>(500'000 * (1 + w.off));
    can().bus_jump_width = w.other_jump_width;
    // NART makes the controller's one attempt decide; a repeated frame could otherwise blur the
    // result.
    JoinBus(kNart, w.btr);
    can().InjectFrame(frame);
    mcu().clock().AdvanceMs(1);
    EXPECT_EQ(Fmp(), w.received ? 1u : 0u);
    Request(0, frame);
    mcu().clock().AdvanceMs(1);
    EXPECT_EQ(SentIds().size(), w.sent ? 1u : 0u);
  }
}

// Nobody acknowledges, so the only attempt fails and the mailbox empties with RQCP set but TXOK
// clear. Without NART or the abort, the 1 ms would hold several attempts; TEC at 8 shows there was
// just one.
TEST_F(CanModel, RequestCompletesUnsentAfterOneAttemptWithNartOrOnAbort) {
  struct Case {
    const char* name;
    std::uint32_t mcr;
    bool abort;
  };
  for (const Case c : {Case{"NART", kNart, false}, Case{"ABRQ during the attempt", 0, true}}) {
    Fresh();
    JoinBus(c.mcr);
    can().bus_acknowledges = false;
    Request(0, CanFrame::Data(0x7E1, {}));
    // 10 us are five bits, so the abort arrives in the middle of the attempt, which is not cut
    // short but is not repeated either.
    mcu().clock().AdvanceUs(10);
    if (c.abort) Put(kTsr, kAbrq0);
    mcu().clock().AdvanceMs(1);
    EXPECT_EQ(Reg(kTsr) & (kTme0 | kRqcp0 | kTxok0 | kAbrq0), kTme0 | kRqcp0) << c.name;
    EXPECT_TRUE(can().TakeSentFrames().empty()) << c.name;
    EXPECT_EQ((Reg(kEsr) >> 16) & 0xFFu, 8u) << c.name << ": one attempt";
  }
}

TEST_F(CanModel, MailboxesLeaveInIdentifierOrderOrInRequestOrderWithTxfp) {
  struct Case {
    const char* name;
    std::uint32_t mcr;
    std::vector<CanFrame> boxes;
    std::vector<unsigned> order;
  };
  const std::vector<CanFrame> ids = {CanFrame::Data(0x300, {}), CanFrame::Data(0x100, {}), CanFrame::Data(0x200, {})};
  const Case cases[] = {
      {"by identifier", 0, ids, {1, 2, 0}},
      {"by request with TXFP", kTxfp, ids, {0, 1, 2}},
      // One base identifier: the data frame wins at RTR, the remote one still beats the extended at IDE.
      {"standard before extended",
       0,
       {CanFrame::Data(0x100u << 18, {}, true), CanFrame::Remote(0x100, 0), CanFrame::Data(0x100, {})},
       {2, 1, 0}},
  };
  for (const Case& c : cases) {
    Fresh();
    JoinBus(c.mcr);
    // Back to initialisation, where nothing is sent, so that all three requests are pending before
    // the first can leave and the order of filling cannot decide for them.
    EnterInit(c.mcr);
    for (unsigned box = 0; box < 3; box++) Request(box, c.boxes[box]);
    const std::uint32_t tsr = Reg(kTsr);
    EXPECT_EQ(tsr & kTmeAll, 0u) << c.name << ": all pending";
    // CODE has a second meaning when no mailbox is free: it then names the pending one of lowest
    // priority. LOW says the same with one bit for each mailbox, in bits 29 to 31.
    EXPECT_EQ((tsr >> 24) & 3u, c.order[2]) << c.name << ": CODE names the mailbox that goes last";
    EXPECT_EQ(tsr >> 29, 1u << c.order[2]) << c.name << ": and so does LOW";
    Put(kMcr, c.mcr);
    ASSERT_TRUE(Await([&] { return (Reg(kTsr) & kTmeAll) == kTmeAll; })) << c.name;
    // Turns the sent frames back into mailbox numbers. Whole frames are compared, since in the
    // last case a data and a remote frame share one identifier.
    std::vector<unsigned> sent;
    for (const auto& s : can().TakeSentFrames())
      for (unsigned box = 0; box < 3; box++)
        if (s.frame == c.boxes[box]) sent.push_back(box);
    EXPECT_EQ(sent, c.order) << c.name;
  }
}

TEST_F(CanModel, PendingMailboxIsWriteProtectedAndCodeNamesTheNextFreeOne) {
  // The controller stays in initialisation during the first half, so the request cannot leave and
  // the mailbox is sure to be pending.
  EnterInit();
  Put(kBtr, kBtr500k);
  Request(0, CanFrame::Data(0x7E1, {1}));
  EXPECT_EQ((Reg(kTsr) >> 24) & 3u, 1u);
  Put(kTi0r, 0x123u << 21);
  Put(kTi0r + 8, 0xDEADBEEF);
  EXPECT_EQ(Reg(kTi0r), (0x7E1u << 21) | kTxrq);
  // Still the 1 from the request's single data byte: neither of the two writes got through.
  EXPECT_EQ(Reg(kTi0r + 8), 1u);
  Put(kMcr, 0);
  ASSERT_TRUE(Await([&] { return Reg(kTsr) & kTme0; }));
  EXPECT_EQ(Reg(kTi0r) & kTxrq, 0u) << "TXRQ cleared when the mailbox empties";
  Put(kTi0r + 8, 0xDEADBEEF);
  EXPECT_EQ(Reg(kTi0r + 8), 0xDEADBEEFu);
}

// Runs the controller once as the loser and once as the winner of arbitration against 0x667.
TEST_F(CanModel, ArbitrationGivesTheBusToTheLowerIdentifier) {
  struct Case {
    std::uint32_t own, other;
    bool own_first;
  };
  for (const Case c : {Case{0x7E1, 0x667, false}, Case{0x100, 0x667, true}}) {
    Fresh();
    JoinBus();
    // Both wait for the all-zero frame (50 bits and the 3-bit intermission), then start together.
    const std::uint64_t t0 = Now(), together = t0 + 53 * kBitPs;
    can().InjectFrame(CanFrame::Data(0x000, {}));
    // Lets the first frame take the bus, so that the two requests that follow have to wait for its
    // end.
    mcu().clock().AdvanceUs(10);
    can().InjectFrame(CanFrame::Data(c.other, {0xAA}));
    Request(0, CanFrame::Data(c.own, {0x55}));
    // Half a bit into the common start, and a lost arbitration is already flagged. The bus becomes
    // free after 53 bits, or 106 us.
    AdvanceTo(together + kUs);
    EXPECT_EQ((Reg(kTsr) & kAlst0) != 0, !c.own_first) << c.own << ": arbitration lost";
    ASSERT_TRUE(Await([&] { return Fmp() == 2 && (Reg(kTsr) & kTme0); })) << c.own;
    const auto sent = can().TakeSentFrames();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].start_ps == together, c.own_first) << c.own;
    // ALST belongs to the latest attempt, so the successful repeat clears it.
    EXPECT_EQ(Reg(kTsr) & (kTxok0 | kAlst0), kTxok0) << c.own << ": sent after all";
    // The all-zero frame has to be taken first: the FIFO hands frames out in the order they came.
    EXPECT_EQ(TakeReceived().id, 0x000u);
    EXPECT_EQ(TakeReceived().id, c.other) << c.own;
  }
}

TEST_F(CanModel, FilterBanksDecideTheFifoAndTheMatchIndex) {
  struct Bank {
    unsigned bank;
    bool list, wide;
    unsigned fifo;
    std::uint32_t r1, r2;
    bool active;
  };
  struct Expect {
    CanFrame frame;
    int fifo;  // -1: not received
    std::uint32_t fmi;
  };
  struct Case {
    const char* name;
    std::vector<Bank> banks;
    std::vector<Expect> frames;
  };
  // A 16-bit filter holds the identifier from bit 5 and IDE in bit 3. In mask mode each word is
  // one filter, with the mask in the upper half: 0x100 with all 11 bits compared is 0xFFE02000.
  // RTR and IDE are free unless their mask bits are set.
  constexpr std::uint32_t kIde32 = 4, kIde16 = 8, kMask16 = 0xFFE0u << 16;
  // In the numbering case, the inactive bank 0 still uses up numbers 0 and 1 of FIFO 0, so bank 2
  // gets number 2. Bank 1 counts separately in FIFO 1. It matches 0x100 too, but the 32-bit filter
  // of bank 2 goes first, so the frame lands in FIFO 0.
  const Case cases[] = {
      {"32-bit mask on 0x667 and IDE, RTR free",
       {{0, false, true, 0, 0xCCE00000, 0xFFE00004, true}},
       {{CanFrame::Data(0x667, {1}), 0, 0},
        {CanFrame::Remote(0x667, 2), 0, 0},
        {CanFrame::Data(0x666, {}), -1, 0},
        {CanFrame::Data(0x667u << 18, {}, true), -1, 0}}},
      {"32-bit list: a standard and an extended identifier, RTR compared",
       {{0, true, true, 0, 0x123u << 21, (0x1ABCDEFu << 3) | kIde32, true}},
       {{CanFrame::Data(0x123, {}), 0, 0},
        {CanFrame::Data(0x1ABCDEF, {}, true), 0, 1},
        {CanFrame::Remote(0x123, 0), -1, 0}}},
      {"16-bit mask into FIFO 1: two filters, the first comparing IDE too",
       {{0, false, false, 1, (kMask16 | kIde16 << 16) | 0x100u << 5, kMask16 | 0x200u << 5, true}},
       {{CanFrame::Data(0x100, {}), 1, 0},
        {CanFrame::Data(0x100u << 18, {}, true), -1, 0},
        {CanFrame::Remote(0x200, 1), 1, 1}}},
      {"16-bit list: four identifiers",
       {{0, true, false, 0, (0x020u << 5) << 16 | 0x010u << 5, (0x040u << 5) << 16 | 0x030u << 5, true}},
       {{CanFrame::Data(0x030, {}), 0, 2}, {CanFrame::Data(0x040, {}), 0, 3}, {CanFrame::Data(0x050, {}), -1, 0}}},
      // Numbers count per FIFO over every bank, active or not; a 32-bit filter goes before a 16-bit one.
      {"numbering and priority",
       {{0, true, true, 0, 0x001u << 21, 0x002u << 21, false},
        {1, false, false, 1, kMask16 | 0x100u << 5, kMask16 | 0x200u << 5, true},
        {2, false, true, 0, 0, 0, true}},
       {{CanFrame::Data(0x001, {}), 0, 2}, {CanFrame::Data(0x100, {}), 0, 2}}},
      {"no active bank", {{0, false, true, 0, 0, 0, false}}, {{CanFrame::Data(0x001, {}), -1, 0}}},
  };
  for (const Case& c : cases) {
    Fresh();
    EnterInit();
    Put(kBtr, kBtr500k);
    // Banks are configured before joining the bus, so no frame can meet a half-finished set.
    for (const Bank& b : c.banks) SetFilter(b.bank, b.list, b.wide, b.fifo, b.r1, b.r2, b.active);
    Put(kMcr, 0);
    ASSERT_TRUE(AwaitMode(0));
    for (const Expect& e : c.frames) {
      can().InjectFrame(e.frame);
      // 400 us are 200 bits, longer than any frame in the table, so a frame that is not in a FIFO
      // by now was rejected.
      mcu().clock().AdvanceUs(400);
      // 2 stands for neither FIFO. Each accepted frame is taken out below, so the next one starts
      // with both empty.
      const std::uint32_t where = Fmp(0) ? 0 : Fmp(1) ? 1 : 2;
      if (e.fifo < 0) {
        EXPECT_EQ(where, 2u) << c.name << ": " << e.frame.id << " rejected";
        continue;
      }
      ASSERT_EQ(where, static_cast<std::uint32_t>(e.fifo)) << c.name << ": " << e.frame.id;
      std::uint32_t rdtr = 0;
      CanFrame got = TakeReceived(where, &rdtr);
      std::fill(got.data.begin() + got.DataBytes(), got.data.end(), std::uint8_t{0});  // the previous frame's
      EXPECT_EQ(got, e.frame) << c.name;
      // The match index is in bits 8 to 15 of the length word, between the DLC and the time stamp.
      EXPECT_EQ((rdtr >> 8) & 0xFFu, e.fmi) << c.name << ": " << e.frame.id;
    }
  }
}

TEST_F(CanModel, FilterSetUpStopsReceptionAndFreezesTheActiveBanks) {
  // JoinBus leaves bank 0 active and accepting everything, so the missing frame below can only be
  // due to FINIT.
  JoinBus();
  Put(kFmr, 1);
  can().InjectFrame(CanFrame::Data(0x001, {}));
  mcu().clock().AdvanceUs(400);
  EXPECT_EQ(Fmp(), 0u) << "nothing received while FINIT is set";
  Put(kFmr, 0);
  // FINIT is clear again but bank 0 is active, so its words are locked. The write would have
  // turned the filter from accepting all into an exact match.
  Put(kF0r1 + 4, 0xFFFFFFFF);
  EXPECT_EQ(Reg(kF0r1 + 4), 0u) << "an active bank is written only in filter initialisation";
  Put(kFm1r, 1);
  EXPECT_EQ(Reg(kFm1r), 0u) << "so is the mode register";
}

// After frames 1, 2, 3 and 4 the FIFO holds 1, 2, 4 when unlocked and 1, 2, 3 when locked. The
// overrun is flagged in both cases, as a frame is lost either way.
TEST_F(CanModel, FifoHoldsThreeFramesAndAFourthOverwritesTheLastUnlessLocked) {
  struct Case {
    const char* name;
    std::uint32_t mcr;
    std::uint32_t third;  // identifier in the last place after the fourth frame
  };
  for (const Case c : {Case{"unlocked", 0, 4}, Case{"locked (RFLM)", kRflm, 3}}) {
    Fresh();
    JoinBus(c.mcr);
    for (std::uint32_t id = 1; id <= 3; id++) can().InjectFrame(CanFrame::Data(id, {}));
    // Three frames of about 50 bits take some 0.3 ms, so 1 ms sees all of them in.
    mcu().clock().AdvanceMs(1);
    EXPECT_EQ(Reg(kRf0r) & (3u | kFull | kFovr), 3u | kFull) << c.name;
    can().InjectFrame(CanFrame::Data(4, {}));
    mcu().clock().AdvanceMs(1);
    EXPECT_EQ(Reg(kRf0r) & (3u | kFull | kFovr), 3u | kFull | kFovr) << c.name;
    Put(kRf0r, kFull | kFovr);
    // The flags clear even though three frames are still waiting; the count is not touched.
    EXPECT_EQ(Reg(kRf0r), 3u) << c.name << ": FULL and FOVR clear when written with 1";
    std::vector<std::uint32_t> ids;
    while (Fmp() > 0) ids.push_back(TakeReceived().id);
    EXPECT_EQ(ids, (std::vector<std::uint32_t>{1, 2, c.third})) << c.name;
    Put(kRf0r, kRfom);
    EXPECT_EQ(Fmp(), 0u) << "releasing an empty FIFO does nothing";
  }
}

TEST_F(CanModel, OutputMailboxShowsTheFrameAsReceived) {
  JoinBus();
  CanFrame odd = CanFrame::Data(0x1ABCDEF, {1, 2, 3, 4, 5, 6, 7, 8}, true);
  // Set after the frame is built, as the eight bytes given would otherwise make the DLC 8.
  odd.dlc = 13;  // a code above 8 is kept as it came; there are still 8 bytes
  can().InjectFrame(odd);
  can().InjectFrame(CanFrame::Remote(0x667, 5));
  mcu().clock().AdvanceMs(1);
  EXPECT_EQ(Reg(kRi0r), (0x1ABCDEFu << 3) | 4u);
  // The mask leaves out the time stamp in the upper half.
  EXPECT_EQ(Reg(kRi0r + 4) & 0xFFFFu, 13u) << "DLC, FMI 0";
  EXPECT_EQ(Reg(kRi0r + 8), 0x04030201u);
  EXPECT_EQ(Reg(kRi0r + 12), 0x08070605u);
  Put(kRf0r, kRfom);
  // Releasing the first frame brings the second into the same registers.
  EXPECT_EQ(Reg(kRi0r), (0x667u << 21) | 2u);
  EXPECT_EQ(Reg(kRi0r + 4) & 0xFu, 5u);
}

// A frame writes only the data bytes it carries: past its length (all 8 for a remote frame or DLC 0)
// the FIFO's data registers still hold the previous frame's bytes, as on the chip, not zeros.
TEST_F(CanModel, DataRegistersKeepThePreviousFramesBytesPastTheLength) {
  JoinBus();
  struct Case {
    const char* name;
    CanFrame frame;
    std::uint32_t rdlr, rdhr;
  };
  // The order matters, and the chip is not renewed between cases: each expects what the ones
  // before it left. Three bytes of 9 over 0x04030201 give 0x04090909, with the 4 still from the
  // first frame.
  const Case cases[] = {
      {"data, DLC 8", CanFrame::Data(0x667, {1, 2, 3, 4, 5, 6, 7, 8}), 0x04030201u, 0x08070605u},
      {"remote, DLC 2", CanFrame::Remote(0x667, 2), 0x04030201u, 0x08070605u},
      {"data, DLC 0", CanFrame::Data(0x667, {}), 0x04030201u, 0x08070605u},
      {"data, DLC 3", CanFrame::Data(0x667, {9, 9, 9}), 0x04090909u, 0x08070605u},
      {"data, DLC 6", CanFrame::Data(0x667, {7, 7, 7, 7, 7, 7}), 0x07070707u, 0x08070707u},
  };
  for (const Case& c : cases) {
    can().InjectFrame(c.frame);
    mcu().clock().AdvanceMs(1);
    ASSERT_EQ(Fmp(), 1u) << c.name;
    EXPECT_EQ(Reg(kRi0r + 4) & 0xFu, c.frame.dlc) << c.name;
    EXPECT_EQ(Reg(kRi0r + 8), c.rdlr) << c.name;
    EXPECT_EQ(Reg(kRi0r + 12), c.rdhr) << c.name;
    Put(kRf0r, kRfom);
  }
}

TEST_F(CanModel, TimeTriggeredModeStampsFramesWithTheBitTimeSinceJoining) {
  // TTCM, the option that turns on the time stamps read below.
  constexpr std::uint32_t kTtcm = 1u << 7;
  JoinBus(kTtcm);
  const std::uint64_t joined = Now();  // within 1 us of it: the count is in 2 us bits
  can().InjectFrameAt(CanFrame::Data(0x100, {}), joined + 100 * kBitPs);
  // Ends 500 bits after joining, well before the 1000th bit that the transmission waits for.
  mcu().clock().AdvanceMs(1);
  std::uint32_t rdtr = 0;
  TakeReceived(0, &rdtr);
  EXPECT_EQ(rdtr >> 16, 100u) << "captured at the start of frame";
  AdvanceTo(joined + 1000 * kBitPs);
  Request(0, CanFrame::Data(0x200, {}));
  mcu().clock().AdvanceMs(1);
  // The transmit mailbox's length word receives the time of the start of frame in its upper half,
  // in bits since joining.
  EXPECT_EQ(Reg(kTi0r + 4) >> 16, 1000u);
}

TEST_F(CanModel, EnabledEventsRaiseTheCanInterrupt) {
  struct Case {
    const char* name;
    std::uint32_t ier;
    unsigned frames_in;
    bool send, raised;
  };
  // The FIFO cases separate full from overrun: three frames fill it without an interrupt from
  // FOVIE0, and only the fourth raises one.
  const Case cases[] = {
      {"frame received, FMPIE0", kFmpie0, 1, false, true}, {"frame received, nothing enabled", 0, 1, false, false},
      {"FIFO full, FOVIE0", kFovie0, 3, false, false},     {"overrun, FOVIE0", kFovie0, 4, false, true},
      {"mailbox done, TMEIE", kTmeie, 0, true, true},      {"mailbox done, FMPIE0 only", kFmpie0, 0, true, false},
  };
  for (const Case& c : cases) {
    Fresh();
    JoinBus();
    Put(kIer, c.ier);
    if (c.send) Request(0, CanFrame::Data(0x7E1, {}));
    for (unsigned n = 0; n < c.frames_in; n++) can().InjectFrame(CanFrame::Data(n, {}));
    mcu().clock().AdvanceMs(1);
    // Wipes what was pending and lets the chip work it out again, so only a request whose flag and
    // enable bit both still stand is seen.
    mcu().ppb().irq_pending = 0;
    mcu().Sync();
    EXPECT_EQ((mcu().ppb().irq_pending >> kCanIrq) & 1u, c.raised ? 1u : 0u) << c.name;
  }
}

TEST_F(CanModel, SleepingControllerWakesOnAFrameOnlyWithAwum) {
  // The start of frame sets WKUI in both runs; only AWUM makes the controller clear SLEEP by
  // itself.
  for (const std::uint32_t awum : {0u, kAwum}) {
    Fresh();
    JoinBus(awum);
    // MCR is written as a whole, so AWUM has to be repeated along with SLEEP or it would be lost.
    Put(kMcr, kSleep | awum);
    ASSERT_TRUE(AwaitMode(kSlak));
    can().InjectFrame(CanFrame::Data(0x100, {}));
    mcu().clock().AdvanceMs(1);
    EXPECT_EQ(Reg(kMsr) & kWkui, kWkui) << awum << ": the start of frame is seen";
    EXPECT_EQ(Reg(kMsr) & (kInak | kSlak), awum ? 0u : kSlak) << awum;
    EXPECT_EQ(Reg(kMcr) & kSleep, awum ? 0u : kSleep) << awum;
    EXPECT_EQ(Fmp(), 0u) << awum << ": the waking frame itself is lost";
    // The second frame shows the difference: the woken controller has joined the bus by now and
    // receives it, while the other still sleeps.
    can().InjectFrame(CanFrame::Data(0x101, {}));
    mcu().clock().AdvanceMs(1);
    EXPECT_EQ(Fmp(), awum ? 1u : 0u) << awum;
  }
}

TEST_F(CanModel, ResetBitAndRccResetReturnTheControllerToSleep) {
  struct Case {
    const char* name;
    bool rcc;
    std::uint32_t filter_word;  // bank 0's second word afterwards
  };
  for (const Case c : {Case{"MCR RESET keeps the filters", false, 0xFFE00004}, Case{"CANRST", true, 0}}) {
    Fresh();
    EnterInit();
    Put(kBtr, kBtr500k);
    SetFilter(0, false, true, 0, 0xCCE00000, 0xFFE00004);
    // In initialisation mode the request cannot be sent, so it is still pending when the reset
    // comes.
    Request(0, CanFrame::Data(0x7E1, {}));
    if (c.rcc) {
      // The RCC reset lasts until its bit is cleared, so it takes two writes, and it reaches the
      // filter banks as well.
      Put(kRccApb1Rstr, kCanBit);
      Put(kRccApb1Rstr, 0);
    } else {
      // RESET wins over the INRQ written with it: MCR reads its reset value afterwards and the
      // controller is asleep, not in initialisation.
      Put(kMcr, kReset | kInrq);
    }
    EXPECT_EQ(Reg(kMcr), 0x00010002u) << c.name;
    EXPECT_EQ(Reg(kMsr) & (kInak | kSlak), kSlak) << c.name;
    EXPECT_EQ(Reg(kTsr), 0x1C000000u) << c.name << ": the pending frame is gone";
    EXPECT_EQ(Reg(kBtr), 0x01230000u) << c.name;
    EXPECT_EQ(Reg(kF0r1 + 4), c.filter_word) << c.name;
  }
}

}  // namespace
