// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// The flash interface and the flash array, driven through the bus as the core drives them.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "Chip/chip.h"
#include "MemoryMap/memory_map.h"

namespace {

using Flash = chip::FlashInterface;

// ACR sits at offset 0, so the tests on wait states and prefetch write to kBase itself.
constexpr std::uint32_t kBase = 0x40022000, kKeyr = kBase + 0x04, kSr = kBase + 0x0C, kCr = kBase + 0x10,
                        kAr = kBase + 0x14;
constexpr std::uint32_t kBsy = 1u << 0, kPgErr = 1u << 2, kWrPrtErr = 1u << 4, kEop = 1u << 5;
constexpr std::uint32_t kPg = 1u << 0, kPer = 1u << 1, kMer = 1u << 2, kStrt = 1u << 6, kLock = 1u << 7;
// The order counts: kKey1 has to reach KEYR before kKey2, and any other order locks CR until the
// next reset.
constexpr std::uint32_t kKey1 = 0x45670123, kKey2 = 0xCDEF89AB;
constexpr std::uint32_t kPage = FLASH_PAGE_SIZE, kUserPage = USER_AREA_BASE;

// Meant for an interface that is still locked. Keys written while it is already open count as a
// wrong sequence and lock it until reset, so the tests call this once after each power-on.
void Unlock(chip::Chip& mcu) {
  mcu.Write(kKeyr, kKey1, 4);
  mcu.Write(kKeyr, kKey2, 4);
}
// The flags clear where a 1 is written, so a plain write does it without reading SR first. Program
// and ErasePage return the whole of SR, and tests that compare it with a single flag clear the old
// ones beforehand.
void ClearFlags(chip::Chip& mcu) { mcu.Write(kSr, kPgErr | kWrPrtErr | kEop, 4); }
// One half-word through PG, waiting for the end as the firmware does; returns SR after the wait.
std::uint32_t Program(chip::Chip& mcu, std::uint32_t addr, std::uint16_t value) {
  // PG has to be set before the half-word arrives; a write to the array without it is a bus fault
  // and programs nothing.
  mcu.Write(kCr, kPg, 4);
  mcu.Write(addr, value, 2);
  while (mcu.Read(kSr, 4) & kBsy) mcu.clock().AdvanceUs(1);
  // Takes PG away again, so that a later write to the array does not program by accident. SR is
  // read after this and still holds the flags of the operation.
  mcu.Write(kCr, 0, 4);
  return mcu.Read(kSr, 4);
}
std::uint32_t ErasePage(chip::Chip& mcu, std::uint32_t addr) {
  // The address goes into AR before STRT, because AR takes no writes while the erase runs. PER is
  // written once without STRT and then repeated with it, since each write replaces the whole of
  // CR.
  mcu.Write(kCr, kPer, 4);
  mcu.Write(kAr, addr, 4);
  mcu.Write(kCr, kPer | kStrt, 4);
  while (mcu.Read(kSr, 4) & kBsy) mcu.clock().AdvanceMs(1);
  mcu.Write(kCr, 0, 4);
  return mcu.Read(kSr, 4);
}
// Peek gives the stored cells even where a bus read returns unsettled data, and it works after a
// power cut too, so checks of the array's contents go through here.
std::uint16_t Cell(chip::Chip& mcu, std::uint32_t addr) { return static_cast<std::uint16_t>(mcu.Peek(addr, 2)); }

// The fixture takes the chip's own timing out of the way: bus accesses cost no virtual time, and
// time moves on when a test advances the clock or a read of the array stalls. Bus faults are
// collected in a list instead of ending the test, so a test can check how many came and of which
// kind.
class FlashModel : public ::testing::Test {
 protected:
  FlashModel() {
    mcu.access_cycles = 0;
    flash().code_in_flash = false;  // to watch BSY while an operation runs
    mcu.faults().SetHandler([this](const chip::Fault& f) { faults.push_back(f); });
  }
  Flash& flash() { return mcu.flash_interface(); }
  // The members carry the names of the free helpers and hide them inside the fixture, so the
  // leading :: is needed; without it each would look for itself and not for the helper.
  std::uint16_t Cell(std::uint32_t addr) { return ::Cell(mcu, addr); }
  void Unlock() { ::Unlock(mcu); }
  std::uint32_t Program(std::uint32_t addr, std::uint16_t value) { return ::Program(mcu, addr, value); }
  std::uint32_t ErasePage(std::uint32_t addr) { return ::ErasePage(mcu, addr); }
  void ClearFlags() { ::ClearFlags(mcu); }

  chip::Chip mcu;
  std::vector<chip::Fault> faults;
};

TEST_F(FlashModel, ComesUpErasedAndLocked) {
  EXPECT_EQ(mcu.Peek(kCr), kLock);
  EXPECT_EQ(mcu.Peek(kSr), 0u);
  EXPECT_TRUE(std::all_of(mcu.flash().begin(), mcu.flash().end(), [](std::uint8_t b) { return b == 0xFF; }));
}

TEST_F(FlashModel, KeySequencesUnlockOnlyInOrderAndAWrongOneHoldsUntilReset) {
  struct Case {
    const char* name;
    std::vector<std::uint32_t> keys;
    bool unlocked;
  };
  // The last case opens the interface with its first two keys and loses it again with the third,
  // so a correct start does not excuse what follows.
  const Case cases[] = {
      {"KEY1 then KEY2", {kKey1, kKey2}, true},
      {"KEY2 alone", {kKey2}, false},
      {"KEY1 twice", {kKey1, kKey1}, false},
      {"keys reversed", {kKey2, kKey1}, false},
      {"keys again while open", {kKey1, kKey2, kKey1}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A wrong sequence holds until reset, so without this the keys of one case would be refused
    // because of the case before it.
    mcu.PowerOnReset();
    faults.clear();
    for (std::uint32_t k : c.keys) mcu.Write(kKeyr, k, 4);
    EXPECT_EQ((mcu.Read(kCr, 4) & kLock) == 0, c.unlocked);
    EXPECT_EQ(faults.empty(), c.unlocked) << "a wrong sequence is a bus error";
    if (c.unlocked) continue;
    // The right keys now come too late: the earlier mistake still holds CR locked.
    Unlock();
    EXPECT_NE(mcu.Read(kCr, 4) & kLock, 0u) << "locked up until reset";
    mcu.PowerOnReset();
    Unlock();
    EXPECT_EQ(mcu.Read(kCr, 4) & kLock, 0u) << "reset ends the lock-up";
  }
}

TEST_F(FlashModel, LockedControlRegisterIgnoresWritesAndLockBitRelocks) {
  mcu.Write(kCr, kPg, 4);
  EXPECT_EQ(mcu.Read(kCr, 4), kLock);
  Unlock();
  mcu.Write(kCr, kPg, 4);
  EXPECT_EQ(mcu.Read(kCr, 4), kPg);
  // The write that sets LOCK still takes the other bits with it, so CR ends as 0x81. The write of
  // 0 that follows finds it locked and changes neither bit.
  mcu.Write(kCr, kPg | kLock, 4);
  mcu.Write(kCr, 0, 4);
  EXPECT_EQ(mcu.Read(kCr, 4), kPg | kLock) << "LOCK clears only through the keys";
  mcu.Write(0x08004000, 0x1234, 2);
  ASSERT_EQ(faults.size(), 1u) << "PG left set does not program while locked";
  EXPECT_EQ(Cell(0x08004000), 0xFFFF);
}

TEST_F(FlashModel, HalfWordProgramKeepsBsyForItsTimeAndReadsStallUntilItEnds) {
  Unlock();
  mcu.Write(kCr, kPg, 4);
  const std::uint64_t start = mcu.clock().NowPs();
  mcu.Write(0x08004002, 0xA55A, 2);
  EXPECT_EQ(mcu.Read(kSr, 4) & (kBsy | kEop), kBsy);
  // A half-word takes 53.5 us, so at 53 us BSY is still set and the read of the array below has
  // the last half microsecond to wait out.
  mcu.clock().AdvanceUs(53);
  EXPECT_EQ(mcu.Read(kSr, 4) & (kBsy | kEop), kBsy);
  EXPECT_EQ(mcu.Read(0x08004002, 2), 0xA55Au) << "the read waits for the program to end";
  EXPECT_GE(mcu.clock().NowPs() - start, 53'500'000u);
  EXPECT_EQ(mcu.Read(kSr, 4) & (kBsy | kEop), kEop);
  EXPECT_FALSE(flash().Busy());
  // Both bits are written as 1 to tell them apart: EOP goes because of the write, while BSY was
  // already 0 and must not become set by it.
  mcu.Write(kSr, kEop | kBsy, 4);
  EXPECT_EQ(mcu.Read(kSr, 4), 0u) << "EOP clears by writing 1, BSY is read-only";
}

// Uses a plain chip and not the fixture, because the fixture switches off code_in_flash, and that
// setting is what makes the core wait here.
TEST(FlashCodeInFlash, TheAccessAfterAnOperationStartsWaitsUntilItEnds) {
  chip::Chip mcu;
  Unlock(mcu);
  mcu.Write(kCr, kPg, 4);
  const std::uint64_t start = mcu.clock().NowPs();
  mcu.Write(0x08004000, 0x1234, 2);
  EXPECT_EQ(mcu.Read(kSr, 4) & (kBsy | kEop), kEop) << "the core never sees BSY";
  EXPECT_GE(mcu.clock().NowPs() - start, 53'500'000u);
  mcu.Write(kCr, kPer, 4);
  mcu.Write(kAr, 0x08004000, 4);
  mcu.Write(kCr, kPer | kStrt, 4);
  // Taken after the write of STRT, which returns without waiting. The 40 ms therefore fall on the
  // next access, although that one goes to a GPIO port and not to the flash.
  const std::uint64_t erase_start = mcu.clock().NowPs();
  mcu.Read(0x48000000, 4);  // any access at all
  EXPECT_GE(mcu.clock().NowPs() - erase_start, 40'000'000'000u);
  EXPECT_EQ(mcu.Peek(0x08004000, 2), 0xFFFFu);
}

// ACR keeps LATENCY and PRFTBE as written, shows the prefetch buffer's state in PRFTBS, and
// reads its reserved bits as 0.
TEST_F(FlashModel, AcrReadsBackLatencyAndThePrefetchBuffersState) {
  EXPECT_EQ(mcu.Read(kBase, 4), 0x30u) << "at reset: prefetch on, no wait state";
  struct Case {
    std::uint32_t written, read;
  };
  // Bit 4 is PRFTBE and bit 5 PRFTBS, which follows it: 0x11 reads back as 0x31, and 0x20 alone
  // reads as 0 because PRFTBS cannot be written. With all ones written, the three LATENCY bits and
  // these two remain, which makes 0x37.
  for (const Case c : {Case{0x1, 0x1}, Case{0x11, 0x31}, Case{0x10, 0x30}, Case{0xFFFFFFFF, 0x37}, Case{0x20, 0x0}}) {
    mcu.Write(kBase, c.written, 4);
    EXPECT_EQ(mcu.Read(kBase, 4), c.read) << "written 0x" << std::hex << c.written;
  }
}

// The array answers in time up to 24 MHz without a wait state and up to 48 MHz with one; a read
// that comes sooner gets bits that have not settled, and an instruction fetched so is garbage that
// the core takes as a HardFault.
TEST(FlashWaitStates, ReadsTooSoonGiveWrongDataAndFetchesFault) {
  struct Case {
    std::uint32_t hz, latency;
    bool in_time;
  };
  // The limits are tried to the hertz: 24'000'000 without a wait state is in time and 24'000'001
  // is not, and the same holds for 48'000'000 and 48'000'001 with one.
  const Case cases[] = {{8'000'000, 0, true},  {24'000'000, 0, true}, {24'000'001, 0, false}, {48'000'000, 0, false},
                        {48'000'000, 1, true}, {8'000'000, 1, true},  {48'000'001, 1, false}, {96'000'000, 1, false}};
  constexpr std::uint32_t kWord = 0x08004000, kValue = 0x12345678;
  for (const Case c : cases) {
    chip::Chip mcu;
    std::vector<chip::Fault> faults;
    mcu.faults().SetHandler([&](const chip::Fault& f) { faults.push_back(f); });
    // Puts the word straight into the array, which needs no unlocking and leaves the interface as
    // it was at reset. The bytes are copied in the host's order, so the later comparison with
    // kValue expects a little-endian host.
    std::copy_n(reinterpret_cast<const std::uint8_t*>(&kValue), 4, mcu.flash().begin() + (kWord - FLASH_BASE));
    mcu.Write(kBase, c.latency, 4);
    // Sets the clock directly and not through the RCC, so frequencies above what the chip is rated
    // for can be tried as well.
    mcu.clock().SetHz(c.hz);
    const std::string what = std::to_string(c.hz) + " Hz, LATENCY " + std::to_string(c.latency);
    mcu.flash_interface().code_in_flash = false;  // as if from SRAM: data reads only
    for (unsigned size : {4u, 2u, 1u}) {
      // The part of the word a narrower read returns: 0x5678 for two bytes and 0x78 for one. Four
      // bytes are handled apart, since shifting a 32-bit value by 32 is undefined.
      const std::uint32_t right = kValue & (size == 4 ? ~0u : (1u << (8 * size)) - 1u);
      // Three reads in a row, so that a late read has to be wrong each time and not just the
      // first.
      for (int read = 0; read < 3; read++) EXPECT_EQ(mcu.Read(kWord, size) == right, c.in_time) << what;
    }
    EXPECT_EQ(mcu.Peek(kWord), kValue) << "the cells themselves are right";
    EXPECT_TRUE(faults.empty()) << what;
    // From here an access also stands for fetching the instruction that makes it. The data reads
    // above raised no fault even when they came too soon; the fetch does.
    mcu.flash_interface().code_in_flash = true;
    mcu.Read(0x40021000, 4);  // any access of code in flash
    ASSERT_EQ(faults.size(), c.in_time ? 0u : 1u) << what;
    if (!c.in_time) {
      EXPECT_EQ(faults[0].kind, chip::FaultKind::kTooFewWaitStates) << what;
    }
  }
}

// The program and erase machine runs on the HSI: with the system on the HSE and the HSI off, an
// operation does not start, the array keeps its cells and no EOP comes.
TEST_F(FlashModel, WithoutTheHsiNeitherProgrammingNorErasingStarts) {
  constexpr std::uint32_t kRccCr = 0x40021000, kRccCfgr = 0x40021004;
  mcu.rcc().hse_input_hz = 8'000'000;
  // Bits 18 and 16 are HSEBYP and HSEON: the HSE takes a clock from outside and is switched on.
  mcu.Write(kRccCr, mcu.Read(kRccCr, 4) | (1u << 18) | (1u << 16), 4);
  mcu.clock().AdvanceUs(10);
  mcu.Write(kRccCfgr, 1u, 4);  // system clock HSE
  mcu.clock().AdvanceUs(10);
  // SWS reading 1 in bits 2 and 3 shows that the system really runs on the HSE. This has to hold
  // before the HSI is switched off below.
  ASSERT_EQ(mcu.Read(kRccCfgr, 4) & 0xCu, 0x4u);
  mcu.Write(kRccCr, mcu.Read(kRccCr, 4) & ~1u, 4);
  ASSERT_EQ(mcu.Read(kRccCr, 4) & 3u, 0u) << "HSI off";
  // One zero byte planted in the page makes a missing erase visible. It is the low byte of the
  // first half-word, which is why the cell reads 0xFF00 further down.
  mcu.flash()[kUserPage - FLASH_BASE] = 0x00;
  Unlock();
  EXPECT_EQ(Program(kUserPage + 2, 0x1234) & (kBsy | kEop | kPgErr | kWrPrtErr), 0u);
  EXPECT_EQ(Cell(kUserPage + 2), 0xFFFF);
  EXPECT_EQ(ErasePage(kUserPage) & (kBsy | kEop | kPgErr | kWrPrtErr), 0u);
  EXPECT_EQ(Cell(kUserPage), 0xFF00) << "not erased";
  EXPECT_EQ(mcu.Read(kCr, 4) & kStrt, 0u);
  mcu.Write(kRccCr, mcu.Read(kRccCr, 4) | 1u, 4);
  EXPECT_EQ(Program(kUserPage + 2, 0x1234) & kEop, kEop) << "with the HSI back";
  EXPECT_EQ(Cell(kUserPage + 2), 0x1234);
  EXPECT_TRUE(faults.empty());
}

TEST_F(FlashModel, ProgrammingOnlyClearsBitsAndRefusesAProgrammedCellUnlessZero) {
  struct Case {
    std::uint16_t before, written, after;
    std::uint32_t flags;
  };
  // The pair 0x1234 and 0x1030 shows that the check is not about the bits: 0x1030 would only clear
  // some, yet it is refused because the cell is no longer 0xFFFF. Writing 0x0000 is the one
  // exception.
  const Case cases[] = {
      {0xFFFF, 0x1234, 0x1234, kEop},   {0xFFFF, 0xFFFF, 0xFFFF, kEop},   {0xFFFF, 0x0000, 0x0000, kEop},
      {0x1234, 0x0000, 0x0000, kEop},   {0x1234, 0x1234, 0x1234, kPgErr}, {0x1234, 0x1030, 0x1234, kPgErr},
      {0x0000, 0xFFFF, 0x0000, kPgErr},
  };
  Unlock();
  std::uint32_t addr = 0x08010000;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.before << " <- " << c.written);
    if (c.before != 0xFFFF) {
      ASSERT_EQ(Program(addr, c.before), kEop);
    }
    // Preparing the cell leaves EOP set, which would otherwise mix with the flags expected from
    // the write under test.
    ClearFlags();
    EXPECT_EQ(Program(addr, c.written), c.flags);
    EXPECT_EQ(Cell(addr), c.after);
    ClearFlags();
    addr += 2;
  }
}

TEST_F(FlashModel, WritesOfOtherWidthsOrWithoutPgAreBusFaultsAndChangeNothing) {
  struct Case {
    std::uint32_t cr;
    unsigned size;
    chip::FaultKind kind;
  };
  // Each case has one thing wrong: with PG set it is the width, and with a half-word it is the
  // missing PG. PER does not stand in for PG.
  const Case cases[] = {
      {kPg, 1, chip::FaultKind::kBadWidth},
      {kPg, 4, chip::FaultKind::kBadWidth},
      {0, 2, chip::FaultKind::kReadOnly},
      {kPer, 2, chip::FaultKind::kReadOnly},
  };
  Unlock();
  for (const Case& c : cases) {
    faults.clear();
    mcu.Write(kCr, c.cr, 4);
    mcu.Write(0x08020000, 0, c.size);
    ASSERT_EQ(faults.size(), 1u) << "CR " << c.cr << ", " << c.size << " bytes";
    EXPECT_EQ(faults[0].kind, c.kind);
    EXPECT_EQ(mcu.Peek(0x08020000), 0xFFFFFFFFu);
  }
  // Refused writes never become operations, so they do not count as such.
  EXPECT_EQ(flash().counts().operations(), 0u);
}

TEST_F(FlashModel, PageEraseClearsTheWholePageOfTheAddressAndNothingElse) {
  Unlock();
  // Runs one half-word past the page on either side, from 0x08004FFE to 0x08005800, so that an
  // erase reaching too far would show.
  for (std::uint32_t a = 0x08005000 - 2; a < 0x08005800 + 2; a += 2) Program(a, 0x0000);
  ClearFlags();
  // Written out instead of calling ErasePage, which would wait for the end and clear CR before the
  // busy state could be looked at.
  mcu.Write(kCr, kPer, 4);
  mcu.Write(kAr, 0x08005432, 4);  // any address inside the page selects it
  mcu.Write(kCr, kPer | kStrt, 4);
  EXPECT_EQ(mcu.Read(kCr, 4), kPer | kStrt);
  mcu.Write(kAr, 0x08000000, 4);
  EXPECT_EQ(mcu.Read(kAr, 4), 0x08005432u) << "AR is blocked while busy";
  mcu.clock().AdvanceMs(39);
  EXPECT_EQ(mcu.Read(kSr, 4) & kBsy, kBsy);
  mcu.clock().AdvanceMs(1);
  EXPECT_EQ(mcu.Read(kSr, 4), kEop);
  EXPECT_EQ(mcu.Read(kCr, 4), kPer) << "STRT clears with BSY";
  EXPECT_EQ(Cell(0x08005000 - 2), 0x0000);
  EXPECT_EQ(Cell(0x08005800), 0x0000);
  for (std::uint32_t a = 0x08005000; a < 0x08005800; a += 2) ASSERT_EQ(Cell(a), 0xFFFF) << std::hex << a;
}

TEST_F(FlashModel, EraseTimeIsSettableAndMassEraseClearsTheArray) {
  // 20 ms, half the default, so the erase below must be over after an advance of 20 ms.
  flash().page_erase_ps = 20'000'000'000;
  Unlock();
  Program(0x08000000, 0x1111);
  Program(0x0803FFFE, 0x2222);
  ClearFlags();
  mcu.Write(kCr, kPer, 4);
  mcu.Write(kAr, 0x08000000, 4);
  mcu.Write(kCr, kPer | kStrt, 4);
  mcu.clock().AdvanceMs(20);
  EXPECT_EQ(mcu.Read(kSr, 4), kEop);
  // The page erase has just cleared this cell; it is programmed again so that the mass erase has
  // something to remove at both ends of the array.
  Program(0x08000000, 0x1111);
  ClearFlags();
  mcu.Write(kCr, kMer, 4);
  mcu.Write(kCr, kMer | kStrt, 4);
  EXPECT_EQ(mcu.Read(0x08000000, 2), 0xFFFFu) << "the read stalls through the mass erase";
  EXPECT_EQ(Cell(0x0803FFFE), 0xFFFF);
  EXPECT_EQ(flash().counts().mass_erases, 1u);
}

TEST_F(FlashModel, InjectedFailuresAndWriteProtectionRaiseErrorsAndLeaveTheArray) {
  Unlock();
  // The count starts at this call: the program at 0x08006000 is the first and succeeds, the one at
  // 0x08006002 is the second and fails.
  flash().FailNthProgram(2);
  EXPECT_EQ(Program(0x08006000, 0x1111), kEop);
  ClearFlags();
  EXPECT_EQ(Program(0x08006002, 0x2222), kPgErr);
  ClearFlags();
  EXPECT_EQ(Program(0x08006004, 0x3333), kEop) << "only the nth fails";
  ClearFlags();
  EXPECT_EQ(Cell(0x08006002), 0xFFFF);

  flash().FailNthErase(1);
  EXPECT_EQ(ErasePage(0x08006000), kWrPrtErr);
  ClearFlags();
  EXPECT_EQ(Cell(0x08006000), 0x1111);

  // Protection goes by page number from the start of the array; with 2 KB pages 0x6000 is page 12.
  flash().SetWriteProtected(0x6000 / kPage, true);
  EXPECT_EQ(ErasePage(0x08006000), kWrPrtErr);
  ClearFlags();
  EXPECT_EQ(Program(0x08006006, 0x4444), kWrPrtErr);
  ClearFlags();
  EXPECT_EQ(Cell(0x08006000), 0x1111);
  EXPECT_EQ(Cell(0x08006006), 0xFFFF);
  // The four are the injected program failure, the injected erase failure, and the erase and the
  // program refused by the protection.
  EXPECT_EQ(flash().counts().errors, 4u);
}

// What the firmware's read-back is for: a cell that does not take its value reports no error.
TEST_F(FlashModel, StuckBitsStayAtOneWithoutAnErrorUntilHealed) {
  Unlock();
  flash().StickBitsAtOne(0x08006001, 0x0100);  // any byte of the half-word names it
  EXPECT_EQ(Program(0x08006000, 0x0000), kEop);
  ClearFlags();
  EXPECT_EQ(Cell(0x08006000), 0x0100);
  EXPECT_EQ(Program(0x08006002, 0x0000), kEop);
  ClearFlags();
  EXPECT_EQ(Cell(0x08006002), 0x0000) << "only the worn half-word";
  EXPECT_EQ(ErasePage(0x08006000), kEop);
  ClearFlags();
  EXPECT_EQ(Program(0x08006000, 0x1234), kEop);
  ClearFlags();
  // 0x1234 with the stuck bit 0x0100 added gives 0x1334.
  EXPECT_EQ(Cell(0x08006000), 0x1334) << "still worn after an erase";
  // A mask of 0 heals the half-word but does not change what it holds. It still reads 0x1334, so
  // it needs an erase before it can be programmed again.
  flash().StickBitsAtOne(0x08006000, 0);
  EXPECT_EQ(ErasePage(0x08006000), kEop);
  ClearFlags();
  EXPECT_EQ(Program(0x08006000, 0x1234), kEop);
  EXPECT_EQ(Cell(0x08006000), 0x1234);
  EXPECT_EQ(flash().counts().errors, 0u);
}

TEST(FlashPowerCut, StopsAtTheNthOperationPlainOrTorn) {
  struct Case {
    bool erase, torn;
  };
  constexpr std::uint32_t kAt = 0x08030000;
  for (const Case c : {Case{false, false}, Case{false, true}, Case{true, false}, Case{true, true}}) {
    SCOPED_TRACE(testing::Message() << (c.erase ? "erase" : "program") << (c.torn ? ", torn" : ", plain"));
    chip::Chip mcu;
    auto& flash = mcu.flash_interface();
    Unlock(mcu);
    // An erase can be seen only on cells that are not already 0xFF. This is done before
    // CutPowerAt, so these programs do not use up its count.
    if (c.erase)
      for (std::uint32_t a = kAt; a < kAt + kPage; a += 2) Program(mcu, a, 0x0000);
    ClearFlags(mcu);
    bool cut = false;
    flash.on_power_cut = [&] { cut = true; };
    flash.CutPowerAt(2, c.torn);
    // Operation one of the two, on the next page, so it leaves the cells under test alone and can
    // be checked for having survived the cut.
    Program(mcu, kAt + kPage, 0x0F0F);
    ASSERT_FALSE(cut) << "the first operation runs";
    if (c.erase) ErasePage(mcu, kAt);
    else Program(mcu, kAt, 0x0000);
    ASSERT_TRUE(cut);
    EXPECT_FALSE(flash.powered());
    EXPECT_EQ(Cell(mcu, kAt + kPage), 0x0F0F);
    const auto cells = mcu.flash().subspan(kAt - 0x08000000, c.erase ? kPage : 2);
    // What the cells hold before and after a full operation, which is opposite for the two: a
    // program goes from 0xFF to 0x00, an erase from 0x00 to 0xFF. A plain cut leaves the first, a
    // torn one neither throughout.
    const std::uint8_t before = c.erase ? 0x00 : 0xFF, done = c.erase ? 0xFF : 0x00;
    const bool untouched = std::all_of(cells.begin(), cells.end(), [&](std::uint8_t b) { return b == before; });
    const bool complete = std::all_of(cells.begin(), cells.end(), [&](std::uint8_t b) { return b == done; });
    EXPECT_EQ(untouched, !c.torn);
    EXPECT_FALSE(complete) << "a torn operation is left part way";
    // Without power nothing more happens, until the next power-on.
    Program(mcu, kAt + kPage + 2, 0x0000);
    EXPECT_EQ(Cell(mcu, kAt + kPage + 2), 0xFFFF);
    // Power comes back with the registers at their reset values, so the interface is locked and
    // needs its keys again.
    mcu.PowerOnReset();
    EXPECT_TRUE(flash.powered());
    Unlock(mcu);
    EXPECT_EQ(Program(mcu, kAt + kPage + 2, 0x0000), kEop);
  }
}

// Power cut part way through an operation under way, at a point of its time.
class FlashCutUnderWay : public FlashModel {
 protected:
  static constexpr std::uint32_t kAt = 0x08030000;
  FlashCutUnderWay() {
    flash().on_power_cut = [this] { cut = true; };
    Unlock();
  }
  // Expects an erased page, since a cell already programmed would refuse any value but 0. With
  // 0xFFFF the programs run but leave the page erased.
  void ProgramPageTo(std::uint16_t value) {
    for (std::uint32_t a = kAt; a < kAt + kPage; a += 2) Program(a, value);
    ClearFlags();
  }
  // Returns with the erase still running, unlike ErasePage, so that a test can cut the power in
  // the middle.
  void StartErase() {
    mcu.Write(kCr, kPer, 4);
    mcu.Write(kAr, kAt, 4);
    mcu.Write(kCr, kPer | kStrt, 4);
  }
  void StartProgram(std::uint32_t addr, std::uint16_t value) {
    mcu.Write(kCr, kPg, 4);
    mcu.Write(addr, value, 2);
  }
  // Cuts after `done` of an operation of `ps` that has just started.
  void CutAt(double done, std::uint64_t ps) {
    const std::uint64_t start = mcu.clock().NowPs();
    mcu.clock().AdvanceToPs(start + static_cast<std::uint64_t>(done * static_cast<double>(ps)));
    // True says that the power went at this call; a cut that has to wait for an operation gives
    // false.
    EXPECT_TRUE(flash().CutPowerAtPs(mcu.clock().NowPs(), false));
    EXPECT_TRUE(cut);
    EXPECT_FALSE(flash().powered());
  }
  std::vector<std::uint16_t> Page() {
    std::vector<std::uint16_t> cells;
    for (std::uint32_t a = kAt; a < kAt + kPage; a += 2) cells.push_back(Cell(a));
    return cells;
  }
  // Sorts the half-words of a page erased from 0x0000: 0xFFFF is done, 0x0000 not yet reached, and
  // anything else lies between. On a page that held other values the count of untouched cells
  // means nothing.
  struct Kinds {
    unsigned erased = 0, untouched = 0, partly = 0;
  };
  Kinds Count(const std::vector<std::uint16_t>& cells) {
    Kinds k;
    // The conditional picks one of the three counters, and the increment applies to the one
    // picked.
    for (std::uint16_t c : cells) (c == 0xFFFF ? k.erased : c == 0x0000 ? k.untouched : k.partly)++;
    return k;
  }
  bool cut = false;
};

TEST_F(FlashCutUnderWay, AnEraseCutShortLeavesAMixThatGrowsWithItsTime) {
  ProgramPageTo(0x0000);
  Program(kAt - 2, 0x0000);  // the neighbours, to see that they keep their cells
  Program(kAt + kPage, 0x0000);
  ClearFlags();
  // A copy of the whole array, put back before each cut. This starts every round from the same
  // cells without programming the page again.
  const std::vector<std::uint8_t> programmed(mcu.flash().begin(), mcu.flash().end());
  unsigned last_erased = 0;
  for (const double done : {0.0, 0.25, 0.5, 0.75, 0.99}) {
    SCOPED_TRACE(testing::Message() << "cut at " << done);
    std::copy(programmed.begin(), programmed.end(), mcu.flash().begin());
    mcu.PowerOnReset();
    cut = false;
    Unlock();
    StartErase();
    CutAt(done, flash().page_erase_ps);
    const Kinds k = Count(Page());
    if (done == 0.0) {
      EXPECT_EQ(k.untouched, kPage / 2);
    } else if (done == 0.5) {
      EXPECT_GT(k.erased, 0u);
      EXPECT_GT(k.untouched, 0u);
      EXPECT_GT(k.partly, 0u);
    }
    // Each cut comes later than the one before, so the number of erased half-words may stay the
    // same but never fall.
    EXPECT_GE(k.erased, last_erased);
    last_erased = k.erased;
    EXPECT_EQ(Cell(kAt - 2), 0x0000);
    EXPECT_EQ(Cell(kAt + kPage), 0x0000);
  }
  // A 2 KB page has 1024 half-words, so after 99 percent of the time more than 921 of them, but
  // fewer than 1024, must be erased.
  EXPECT_GT(last_erased, kPage / 2 * 9 / 10) << "near the end most of the page is erased";
  EXPECT_LT(last_erased, kPage / 2) << "but not all of it";
}

TEST_F(FlashCutUnderWay, AProgramCutShortLeavesSomeOfItsTransitions) {
  ProgramPageTo(0xFFFF);
  StartProgram(kAt, 0x1234);
  CutAt(0.5, flash().program_ps);
  const std::uint16_t cell = Cell(kAt);
  // The bits set in 0x1234 stay 1 in a finished program, so they must be 1 in a partial one too.
  // The next two checks say that some of the other bits were cleared and some were not.
  EXPECT_EQ(cell & 0x1234, 0x1234) << "only bits to clear were cleared";
  EXPECT_NE(cell, 0xFFFF);
  EXPECT_NE(cell, 0x1234);
  const auto& c = flash().last_cut();
  EXPECT_TRUE(c.in_operation);
  EXPECT_EQ(c.op, Flash::Op::kProgram);
  EXPECT_EQ(c.addr, kAt);
  EXPECT_DOUBLE_EQ(c.done, 0.5);
}

TEST(FlashTornSeed, TheSameSeedGivesTheSameCellsAnotherSeedOthers) {
  auto torn_page = [](std::uint64_t seed) {
    chip::Chip mcu;
    mcu.access_cycles = 0;
    auto& flash = mcu.flash_interface();
    flash.code_in_flash = false;
    flash.torn_seed = seed;
    flash.on_power_cut = [] {};
    Unlock(mcu);
    for (std::uint32_t a = 0x08030000; a < 0x08030000 + kPage; a += 2) Program(mcu, a, 0x0000);
    mcu.Write(kCr, kPer, 4);
    mcu.Write(kAr, 0x08030000, 4);
    mcu.Write(kCr, kPer | kStrt, 4);
    // Half of the erase time, where a page is a mix of cells and a different seed has room to
    // show.
    mcu.clock().AdvancePs(flash.page_erase_ps / 2);
    flash.CutPowerAtPs(mcu.clock().NowPs(), false);
    return std::vector<std::uint8_t>(mcu.flash().begin() + 0x30000, mcu.flash().begin() + 0x30000 + kPage);
  };
  EXPECT_EQ(torn_page(7), torn_page(7));
  EXPECT_NE(torn_page(7), torn_page(8));
}

TEST_F(FlashCutUnderWay, ACutInThePastUndoesWhatStartedAfterIt) {
  ProgramPageTo(0xFFFF);
  StartProgram(kAt, 0x0000);
  // Half way through the first program, noted while it runs. The clock then passes its end and the
  // second one starts before the cut is made at this earlier time.
  const std::uint64_t in_first = mcu.clock().NowPs() + flash().program_ps / 2;
  mcu.clock().AdvancePs(flash().program_ps);
  StartProgram(kAt + 2, 0x0000);  // the cut came before this one started
  // The first program goes back to being partly done, although it had ended, and the second leaves
  // no trace.
  EXPECT_TRUE(flash().CutPowerAtPs(in_first, false));
  EXPECT_NE(Cell(kAt), 0xFFFF);
  EXPECT_NE(Cell(kAt), 0x0000);
  EXPECT_EQ(Cell(kAt + 2), 0xFFFF);

  // A cut between operations, before one that started: it never happened.
  mcu.PowerOnReset();
  Unlock();
  const std::uint64_t idle = mcu.clock().NowPs();
  mcu.clock().AdvanceUs(5);
  StartProgram(kAt + 4, 0x0000);
  EXPECT_TRUE(flash().CutPowerAtPs(idle, false));
  EXPECT_EQ(Cell(kAt + 4), 0xFFFF);
  EXPECT_FALSE(flash().last_cut().in_operation);
}

TEST_F(FlashCutUnderWay, WithNoneUnderWayATornCutWaitsForTheNextOperation) {
  ProgramPageTo(0xFFFF);
  // A torn cut needs an operation to tear. None is running, so power stays on and the request is
  // kept.
  EXPECT_FALSE(flash().CutPowerAtPs(mcu.clock().NowPs(), true));
  EXPECT_TRUE(flash().powered());
  EXPECT_FALSE(cut);
  StartProgram(kAt, 0x0000);
  // The cut comes with the start of the operation, before the clock is moved on.
  EXPECT_TRUE(cut);
  const std::uint16_t cell = Cell(kAt);
  EXPECT_NE(cell, 0xFFFF);
  EXPECT_NE(cell, 0x0000);
  EXPECT_TRUE(flash().last_cut().in_operation);
  EXPECT_GT(flash().last_cut().done, 0.0);

  // Plain, between operations: power goes and the array stays.
  mcu.PowerOnReset();
  cut = false;
  EXPECT_TRUE(flash().CutPowerAtPs(mcu.clock().NowPs(), false));
  EXPECT_TRUE(cut);
  // The half-word next to the torn one, never programmed, so it shows that this second cut touched
  // nothing.
  EXPECT_EQ(Cell(kAt + 2), 0xFFFF);
  EXPECT_FALSE(flash().last_cut().in_operation);
}

TEST_F(FlashModel, RecordsEveryOperationWithItsAddressAliasIncluded) {
  Unlock();
  Program(0x08002800, 0x1234);
  ErasePage(0x08002800);
  mcu.Write(kCr, kPg, 4);
  mcu.Write(0x00000010, 0x5678, 2);  // the boot alias shows main flash after reset
  mcu.Write(kCr, 0, 4);
  const auto& t = flash().touches();
  ASSERT_EQ(t.size(), 3u);
  EXPECT_EQ(t[0].op, Flash::Op::kProgram);
  EXPECT_EQ(t[0].addr, 0x08002800u);
  EXPECT_EQ(t[1].op, Flash::Op::kPageErase);
  EXPECT_EQ(t[1].size, kPage);
  // The record holds the address in main flash, not the alias the write used.
  EXPECT_EQ(t[2].addr, 0x08000010u);
  EXPECT_EQ(Cell(0x08000010), 0x5678);
  // The program through the alias landed at 0x08000010, below the range, and one touch outside is
  // enough to fail.
  EXPECT_FALSE(flash().TouchedOnlyInside(0x08002800, 0x0803FFFF));
  EXPECT_EQ(flash().counts().programs, 2u);
  EXPECT_EQ(flash().counts().page_erases, 1u);
  flash().ClearRecord();
  // With the record empty there is nothing outside the range, so the answer is true.
  EXPECT_TRUE(flash().TouchedOnlyInside(0x08002800, 0x0803FFFF));
  EXPECT_EQ(flash().counts().operations(), 0u);
}

TEST(FlashStorage, ExternalStorageKeepsTheArrayAcrossChips) {
  // Filled with 0xFF, the erased state, so that the first chip can program it.
  std::vector<std::uint8_t> storage(chip::Chip::kFlashSize, 0xFF);
  {
    chip::Chip first(storage);
    first.Write(kKeyr, kKey1, 4);
    first.Write(kKeyr, kKey2, 4);
    first.Write(kCr, kPg, 4);
    first.Write(kUserPage, 0xBEEF, 2);
  }
  // The low byte of 0xBEEF comes first, and it is in the caller's storage although the chip that
  // wrote it is gone.
  EXPECT_EQ(storage[0x2800], 0xEF);
  chip::Chip second(storage);
  EXPECT_EQ(second.Read(kUserPage, 2), 0xBEEFu);
}

}  // namespace
