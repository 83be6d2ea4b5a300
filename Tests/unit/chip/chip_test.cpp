// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// The chip's bus: what lies outside its map, and the time every access takes.
#include <gtest/gtest.h>

#include <vector>

#include "Chip/chip.h"

namespace {

TEST(ChipBus, UnmappedAccessFaultsWithItsAddress) {
  chip::Chip mcu;
  std::vector<chip::Fault> faults;
  mcu.faults().SetHandler([&](const chip::Fault& f) { faults.push_back(f); });
  mcu.Read(0x30000000, 4);
  mcu.Write(0x08001000, 0, 4);  // flash is not writable as memory
  ASSERT_EQ(faults.size(), 2u);
  EXPECT_EQ(faults[0].addr, 0x30000000u);
  EXPECT_TRUE(faults[1].write);
  // Holes beside a block and far from it, at the same low address bits as USART2's.
  for (const std::uint32_t hole : {0x40004800u, 0x40044400u, 0x48004400u}) {
    faults.clear();
    mcu.Read(hole, 4);
    ASSERT_EQ(faults.size(), 1u) << std::hex << hole;
    EXPECT_EQ(faults[0].kind, chip::FaultKind::kUnmapped);
  }
}

TEST(ChipBus, EveryAccessAdvancesTheClock) {
  chip::Chip mcu;
  const auto before = mcu.clock().Cycles();
  mcu.Read(0x20000100, 4);
  EXPECT_EQ(mcu.clock().Cycles(), before + mcu.access_cycles);
}

// --- A chip's state assigned to another ---

constexpr std::uint32_t kUsartCr1 = 0x40004400, kUsartBrr = 0x4000440C, kUsartIsr = 0x4000441C, kUsartTdr = 0x40004428;
constexpr std::uint32_t kUe = 1u << 0, kRe = 1u << 2, kTe = 1u << 3, kRxneIe = 1u << 5;
constexpr std::uint32_t kTc = 1u << 6;
constexpr std::uint32_t kRccApb1Rstr = 0x40021010, kRccApb1Enr = 0x4002101C, kUsart2Bit = 1u << 17;
constexpr std::uint32_t kSysTickCtrl = 0xE000E010, kSysTickLoad = 0xE000E014, kSysTickVal = 0xE000E018;
constexpr std::uint32_t kCountFlag = 1u << 16;
constexpr std::uint32_t kBrr57600At8MHz = 139;

// USART2 sending and receiving at 57600 baud on the 8 MHz reset clock.
void StartUsart(chip::Chip& mcu, std::uint32_t cr1 = kTe | kRe) {
  mcu.Write(kRccApb1Enr, kUsart2Bit, 4);
  mcu.Write(kUsartBrr, kBrr57600At8MHz, 4);
  mcu.Write(kUsartCr1, cr1 | kUe, 4);
}

// Past the idle frame that setting TE sends, or a byte and the frame before it.
void WaitForIdleLine(chip::Chip& mcu) {
  for (int event = 0; event < 2 && !mcu.usart2().TransmitterIdle(); event++)
    mcu.clock().AdvanceToPs(mcu.usart2().NextEventPs());
}

TEST(ChipCopy, TakesMemoriesRegistersTimeAndLinesAndStaysWiredToItself) {
  chip::Chip a;
  StartUsart(a, kTe | kRe | kRxneIe);
  a.Write(0x20000010, 0xA5A5A5A5, 4);
  a.flash()[0x100] = 0x12;
  WaitForIdleLine(a);
  a.Write(kUsartTdr, 0x42, 4);  // on its way out
  chip::Chip b;
  b = a;
  EXPECT_EQ(b.Peek(0x20000010), 0xA5A5A5A5u);
  EXPECT_EQ(b.flash()[0x100], 0x12);
  EXPECT_EQ(b.clock().NowPs(), a.clock().NowPs());

  // The byte in flight leaves b's line when b's time comes; a's copy of it is still under way.
  WaitForIdleLine(b);
  ASSERT_TRUE(b.usart2().TransmitterIdle());
  const auto sent = b.usart2().TakeTransmitted();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].value, 0x42);
  EXPECT_FALSE(a.usart2().TransmitterIdle());

  // A byte from b's far end raises b's interrupt line, and b's reset pulse resets b's USART only.
  const std::uint8_t byte = 0x17;
  b.usart2().HostSend({&byte, 1});
  b.clock().AdvanceToPs(b.usart2().HostLineFreeAtPs());
  b.Sync();
  EXPECT_NE(b.ppb().irq_pending & (1u << chip::Usart::kIrq), 0u);
  EXPECT_EQ(a.ppb().irq_pending & (1u << chip::Usart::kIrq), 0u);
  b.Write(kRccApb1Rstr, kUsart2Bit, 4);
  EXPECT_EQ(b.Peek(kUsartBrr), 0u);
  EXPECT_EQ(a.Peek(kUsartBrr), kBrr57600At8MHz);
}

// --- Polling loops that wait for the next event (skip_polls) ---

struct PollResult {
  unsigned reads = 0;
  std::uint64_t end_ps = 0;
};

// Reads `addr` until (value & mask) == want, at most `limit` times, as a firmware wait loop does.
PollResult PollUntil(chip::Chip& mcu, std::uint32_t addr, std::uint32_t mask, std::uint32_t want,
                     unsigned limit = 1'000'000) {
  PollResult r;
  while (r.reads < limit) {
    r.reads++;
    if ((mcu.Read(addr, 4) & mask) == want) break;
  }
  r.end_ps = mcu.clock().NowPs();
  return r;
}

TEST(ChipPolls, AWaitForTheTransmitterEndsWhenItWouldHaveInFewTurns) {
  for (const bool skip : {false, true}) {
    SCOPED_TRACE(skip ? "skipping polls" : "turning through them");
    chip::Chip mcu;
    mcu.skip_polls = skip;
    StartUsart(mcu);
    WaitForIdleLine(mcu);
    mcu.Write(kUsartTdr, 0x55, 4);
    const std::uint64_t start = mcu.clock().NowPs();
    const PollResult r = PollUntil(mcu, kUsartIsr, kTc, kTc);
    const std::uint64_t char_ps = 173'750'000;  // 10 bits of 139 / 8 MHz
    EXPECT_GE(r.end_ps, start + char_ps);
    EXPECT_LE(r.end_ps, start + char_ps + 4 * 1'000'000);  // within a few accesses of the stop bit's end
    if (skip) EXPECT_LE(r.reads, 4u);                      // the first repeat looks the next event up, the second waits
    else EXPECT_GT(r.reads, 100u);
  }
}

TEST(ChipPolls, AWaitForTheFlashEndsWithTheOperation) {
  chip::Chip mcu;
  mcu.skip_polls = true;
  mcu.flash_interface().code_in_flash = false;  // polls BSY while the operation runs
  mcu.Write(0x40022004, 0x45670123, 4);
  mcu.Write(0x40022004, 0xCDEF89AB, 4);
  mcu.Write(0x40022010, 1u << 1, 4);  // PER
  mcu.Write(0x40022014, 0x08004000, 4);
  mcu.Write(0x40022010, (1u << 1) | (1u << 6), 4);  // STRT
  const std::uint64_t start = mcu.clock().NowPs();
  const PollResult r = PollUntil(mcu, 0x4002200C, 1u, 0u);
  EXPECT_LE(r.reads, 4u);
  EXPECT_GE(r.end_ps, start + mcu.flash_interface().page_erase_ps);
  EXPECT_LE(r.end_ps, start + mcu.flash_interface().page_erase_ps + 1'000'000);
}

// A millisecond count kept from COUNTFLAG, as the bootloader's timer does: every wrap is an event,
// so a wait that jumps ahead still sees each of them.
TEST(ChipPolls, EveryTimerWrapStaysVisibleToAPollingCount) {
  chip::Chip mcu;
  mcu.skip_polls = true;
  mcu.Write(kSysTickLoad, 8000 - 1, 4);  // 1 ms at 8 MHz
  mcu.Write(kSysTickVal, 0, 4);
  mcu.Write(kSysTickCtrl, 0x5, 4);
  unsigned ms = 0, reads = 0;
  while (mcu.clock().NowPs() < 20'500'000'000ull) {
    reads++;
    if (mcu.Read(kSysTickCtrl, 4) & kCountFlag) ms++;
  }
  EXPECT_EQ(ms, 20u);
  EXPECT_LE(reads, 4u * 21u);
}

// The bootloader's wait for a CAN frame to leave counts milliseconds so while bytes come in on the
// serial line: a block the loop does not read still takes its events, and the waits stay skipped
// after them. A loop that reads the line too takes every byte.
TEST(ChipPolls, BytesOnTheLineNeitherStopTheSkippingNorGetLost) {
  constexpr std::uint32_t kUsartRdr = 0x40004424, kRxne = 1u << 5;
  for (const bool reads_line : {false, true}) {
    SCOPED_TRACE(reads_line ? "the loop reads the line" : "the loop does not read the line");
    chip::Chip mcu;
    mcu.skip_polls = true;
    StartUsart(mcu);
    mcu.Write(kSysTickLoad, 8000 - 1, 4);  // 1 ms at 8 MHz
    mcu.Write(kSysTickVal, 0, 4);
    mcu.Write(kSysTickCtrl, 0x5, 4);
    const std::vector<std::uint8_t> bytes = {0x11, 0x22, 0x33};
    for (std::size_t i = 0; i < bytes.size(); i++)
      mcu.usart2().HostSendAt(5'000'000'000ull + i * 173'750'000, bytes[i]);
    constexpr std::uint64_t kEndPs = 20'500'000'000ull;
    std::vector<std::uint8_t> taken;
    unsigned ms = 0, reads = 0;
    while (mcu.clock().NowPs() < kEndPs) {
      if (reads_line) {
        reads++;
        if (mcu.Read(kUsartIsr, 4) & kRxne) {
          reads++;
          taken.push_back(static_cast<std::uint8_t>(mcu.Read(kUsartRdr, 4)));
        }
      }
      // The timer is read twice a turn: once for the start of a wait, once for the time elapsed.
      for (int i = 0; i < 2; i++) {
        reads++;
        if ((mcu.Read(kSysTickCtrl, 4) & kCountFlag) && mcu.clock().NowPs() < kEndPs) ms++;
      }
    }
    EXPECT_EQ(ms, 20u);
    EXPECT_LE(reads, 12u * (21u + 3u));  // a few turns for each wrap and each byte
    if (reads_line) {
      EXPECT_EQ(taken, bytes);
    }
  }
}

TEST(ChipPolls, AWriteInTheLoopOrTheSettingOffKeepsTheLoopTurning) {
  struct Case {
    const char* name;
    bool skip;
    bool write_each_turn;
  };
  for (const Case& c : {Case{"off", false, false}, Case{"a write each turn", true, true}}) {
    SCOPED_TRACE(c.name);
    chip::Chip mcu;
    mcu.skip_polls = c.skip;
    StartUsart(mcu);
    WaitForIdleLine(mcu);
    mcu.Write(kUsartTdr, 0x55, 4);
    const std::uint64_t start = mcu.clock().NowPs();
    for (int i = 0; i < 10; i++) {
      mcu.Read(kUsartIsr, 4);
      if (c.write_each_turn) mcu.Write(0x20000000, static_cast<std::uint32_t>(i), 4);
    }
    // Ten turns of a few accesses each at 8 MHz: microseconds, not the character's 174.
    EXPECT_LT(mcu.clock().NowPs() - start, 20'000'000u);
  }
}

}  // namespace
