// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// Our HAL-style flash operations against the flash interface model, and the register map they use.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <vector>

#include "Tests/support/chip_fixture.h"
#include "boot.h"
#include "flash_hal.h"
#include "regs_flash.h"

// Runs the HAL-style unlock, program and erase calls on a simulated flash interface and checks the
// returned status against the cells, the status and control registers, the recorded flash accesses
// and the fault list. Failures come from injected errors, slowed cell times, a closed lock or bad
// arguments. The tables that change the model's settings power the chip up afresh for each row,
// because the rows share one chip. The time-out cases also set the millisecond count, so that the
// wait runs across its wrap.
extern kvr_int32u millisecond_counter;

namespace {

using Op = chip::FlashInterface::Op;

// Faults raised by the model are gathered in `faults`, so a test can tell a call that was refused
// in software from one that made an illegal access: the first leaves the list empty.
class FlashHal : public kvr::test::BoardTest {
 protected:
  FlashHal() {
    TimerInit();
    mcu.faults().SetHandler([this](const chip::Fault& f) { faults.push_back(f); });
  }
  chip::FlashInterface& flash() { return mcu.flash_interface(); }
  // Looks at the LOCK bit itself, so the lock tests do not rest on what the HAL calls return.
  bool Locked() { return (mcu.Peek((FLASH + FLASH_CR).addr) & FLASH_CR_LOCK) != 0; }
  // Asks for exactly one page. On return `page_error` holds 0xFFFFFFFF if no page failed, or the
  // address of the page that did.
  HAL_StatusTypeDef ErasePage(std::uint32_t addr, std::uint32_t* page_error) {
    FLASH_EraseInitTypeDef init = {FLASH_TYPEERASE_PAGES, addr, 1};
    return HAL_FLASHEx_Erase(&init, page_error);
  }
  // Power-on again with the model's settings back at their defaults.
  void Restart() {
    mcu.PowerOnReset();
    kvr::test::BringUpClocks(mcu);
    TimerInit();
    // The array is erased by hand: a word left at 0x08005000 by one row would make the next row's
    // program fail as already programmed.
    std::fill(mcu.flash().begin(), mcu.flash().end(), 0xFF);
    auto& f = flash();
    // Times are in picoseconds: 53.5 us for a half-word and 40 ms for a page, which is inside the
    // 50 ms limit.
    f.program_ps = 53'500'000;
    f.page_erase_ps = 40'000'000'000;
    f.code_in_flash = true;
    // Operations to fail are counted from 1, so 0 selects none and switches the injection off.
    f.FailNthProgram(0);
    f.FailNthErase(0);
    f.ClearRecord();
  }
  std::vector<chip::Fault> faults;
};

TEST(RegisterMap, FlashInterfaceMatchesTheReferenceManual) {
  struct Fact {
    const char* name;
    std::uint32_t ours, manual;
  };
  // The right-hand column holds plain numbers and takes nothing from the headers, so a wrong
  // constant there cannot agree with itself.
  const Fact facts[] = {
      {"FLASH_ACR", (FLASH + FLASH_ACR).addr, 0x40022000},
      {"FLASH_KEYR", (FLASH + FLASH_KEYR).addr, 0x40022004},
      {"FLASH_SR", (FLASH + FLASH_SR).addr, 0x4002200C},
      {"FLASH_CR", (FLASH + FLASH_CR).addr, 0x40022010},
      {"FLASH_AR", (FLASH + FLASH_AR).addr, 0x40022014},
      {"KEY1", FLASH_KEY1, 0x45670123},
      {"KEY2", FLASH_KEY2, 0xCDEF89AB},
      {"BSY", FLASH_SR_BSY, 1u << 0},
      {"PGERR", FLASH_SR_PGERR, 1u << 2},
      {"WRPRTERR", FLASH_SR_WRPRTERR, 1u << 4},
      {"EOP", FLASH_SR_EOP, 1u << 5},
      {"PG", FLASH_CR_PG, 1u << 0},
      {"PER", FLASH_CR_PER, 1u << 1},
      {"MER", FLASH_CR_MER, 1u << 2},
      {"STRT", FLASH_CR_STRT, 1u << 6},
      {"LOCK", FLASH_CR_LOCK, 1u << 7},
      {"LATENCY", FLASH_ACR_LATENCY_Msk, 7u},
      {"PRFTBE", FLASH_ACR_PRFTBE, 1u << 4},
      {"PRFTBS", FLASH_ACR_PRFTBS, 1u << 5},
      {"main flash", FLASH_BASE, 0x08000000},
      {"flash end", FLASH_BANK1_END, 0x0803FFFF},
      {"page", FLASH_PAGE_SIZE, 2048},
  };
  for (const Fact& f : facts) EXPECT_EQ(f.ours, f.manual) << f.name;
}

TEST_F(FlashHal, UnlockOpensOnceAndLockCloses) {
  ASSERT_TRUE(Locked());
  EXPECT_EQ(HAL_FLASH_Unlock(), HAL_OK);
  EXPECT_FALSE(Locked());
  EXPECT_EQ(HAL_FLASH_Unlock(), HAL_OK) << "already open: the keys are not written again";
  // An empty list shows that the second unlock made no key write that the interface objects to.
  EXPECT_TRUE(faults.empty());
  EXPECT_EQ(HAL_FLASH_Lock(), HAL_OK);
  EXPECT_TRUE(Locked());
}

TEST_F(FlashHal, ProgramWritesTheLowHalfWordFirstAndLeavesNoFlags) {
  HAL_FLASH_Unlock();
  // The low half-word 0x5678 belongs at 0x08004000 and 0x1234 at 0x08004002. The upper 32 bits are
  // all ones to show that they are dropped.
  EXPECT_EQ(HAL_FLASH_Program(FLASH_TYPEPROGRAM_WORD, 0x08004000, 0xFFFFFFFF12345678ull), HAL_OK);
  EXPECT_EQ(mcu.Peek(0x08004000), 0x12345678u) << "the high 32 bits of Data are not programmed";
  // The touch record keeps the order of the accesses, which the final word alone could not show.
  const auto& t = flash().touches();
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t[0].addr, 0x08004000u);
  EXPECT_EQ(t[1].addr, 0x08004002u);
  // Zero means that the end-of-operation flag was cleared as well as the error flags, so the next
  // operation cannot mistake an old result for its own.
  EXPECT_EQ(mcu.Peek((FLASH + FLASH_SR).addr), 0u);
  EXPECT_EQ(mcu.Peek((FLASH + FLASH_CR).addr) & FLASH_CR_PG, 0u);
}

TEST_F(FlashHal, ProgramFailuresAreReportedWithTheFlagsCleared) {
  struct Case {
    const char* name;
    std::uint32_t type, addr;
    // Runs after the unlock and before the record is cleared, so it may program cells or close the
    // lock without adding to `attempts`.
    std::function<void()> setup;
    HAL_StatusTypeDef status;
    // This is the word at 0x08005000 whatever address the row programs, so the row for the last
    // half-word of flash succeeds and still expects 0xFFFFFFFF here.
    std::uint32_t programmed;  // the word afterwards
    std::uint64_t attempts;    // half-words that reached the array
  };
  // Every row programs 0x12345678, low half first. If the second half-word fails, 0x5678 is
  // already in place and the word reads 0xFFFF5678 after two attempts. Over a low half that is
  // already 0x0000 the first attempt fails, the upper half is not tried and 0xFFFF0000 stays.
  const Case cases[] = {
      {"cell already programmed", FLASH_TYPEPROGRAM_WORD, 0x08005000,
       [&] { HAL_FLASH_Program(FLASH_TYPEPROGRAM_WORD, 0x08005000, 0xFFFF0000u); }, HAL_ERROR, 0xFFFF0000u, 1},
      {"second half fails", FLASH_TYPEPROGRAM_WORD, 0x08005000, [&] { flash().FailNthProgram(2); }, HAL_ERROR,
       0xFFFF5678u, 2},
      {"first half fails", FLASH_TYPEPROGRAM_WORD, 0x08005000, [&] { flash().FailNthProgram(1); }, HAL_ERROR,
       0xFFFFFFFFu, 1},
      {"half-word slower than the time-out", FLASH_TYPEPROGRAM_WORD, 0x08005000,
       [&] {
         // With code in flash the core would stall for the whole operation, so the polling loop
         // could not see its 50 ms limit pass during the 60 ms half-word.
         flash().code_in_flash = false;
         flash().program_ps = 60'000'000'000;
       },
       HAL_TIMEOUT, 0xFFFF5678u, 1},
      {"locked", FLASH_TYPEPROGRAM_WORD, 0x08005000, [&] { HAL_FLASH_Lock(); }, HAL_ERROR, 0xFFFFFFFFu, 0},
      {"unaligned", FLASH_TYPEPROGRAM_WORD, 0x08005002, [] {}, HAL_ERROR, 0xFFFFFFFFu, 0},
      {"below the flash", FLASH_TYPEPROGRAM_WORD, 0x07FFFFFC, [] {}, HAL_ERROR, 0xFFFFFFFFu, 0},
      {"last word of the flash and beyond", FLASH_TYPEPROGRAM_WORD, 0x08040000, [] {}, HAL_ERROR, 0xFFFFFFFFu, 0},
      {"an unknown type", 0x03, 0x08005000, [] {}, HAL_ERROR, 0xFFFFFFFFu, 0},
      {"half-word type, the low half only", FLASH_TYPEPROGRAM_HALFWORD, 0x08005000, [] {}, HAL_OK, 0xFFFF5678u, 1},
      {"half-word type at the upper half", FLASH_TYPEPROGRAM_HALFWORD, 0x08005002, [] {}, HAL_OK, 0x5678FFFFu, 1},
      {"half-word type, odd address", FLASH_TYPEPROGRAM_HALFWORD, 0x08005001, [] {}, HAL_ERROR, 0xFFFFFFFFu, 0},
      {"half-word type, last of the flash", FLASH_TYPEPROGRAM_HALFWORD, 0x0803FFFE, [] {}, HAL_OK, 0xFFFFFFFFu, 1},
      {"half-word type beyond", FLASH_TYPEPROGRAM_HALFWORD, 0x08040000, [] {}, HAL_ERROR, 0xFFFFFFFFu, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Restart();
    HAL_FLASH_Unlock();
    c.setup();
    flash().ClearRecord();
    EXPECT_EQ(HAL_FLASH_Program(c.type, c.addr, 0x12345678u), c.status);
    EXPECT_EQ(mcu.Peek(0x08005000), c.programmed);
    EXPECT_EQ(flash().touches().size(), c.attempts);
    // After a time-out the half-word may still be in progress, so the status register is checked
    // only when the operation has ended.
    if (c.status != HAL_TIMEOUT) {
      EXPECT_EQ(mcu.Peek((FLASH + FLASH_SR).addr), 0u);
    }
    // PG has to be off even after a time-out, or a later stray write to flash would still be taken
    // as a program.
    EXPECT_EQ(mcu.Peek((FLASH + FLASH_CR).addr) & FLASH_CR_PG, 0u);
    EXPECT_TRUE(faults.empty()) << "a refused program never reaches the bus";
  }
}

TEST_F(FlashHal, EraseClearsOnePagePerPageAndReportsTheFailingPage) {
  HAL_FLASH_Unlock();
  // The two words lie in neighbouring 2 KB pages, so the second shows whether the erase stays
  // within its own page.
  HAL_FLASH_Program(FLASH_TYPEPROGRAM_WORD, 0x08006000, 0);
  HAL_FLASH_Program(FLASH_TYPEPROGRAM_WORD, 0x08006800, 0);
  // Starts at 0, so the 0xFFFFFFFF expected below can only have been written by the call.
  std::uint32_t page_error = 0;
  EXPECT_EQ(ErasePage(0x08006010, &page_error), HAL_OK) << "an address inside the page selects it";
  EXPECT_EQ(page_error, 0xFFFFFFFFu);
  EXPECT_EQ(mcu.Peek(0x08006000), 0xFFFFFFFFu);
  EXPECT_EQ(mcu.Peek(0x08006800), 0u);
  EXPECT_EQ(mcu.Peek((FLASH + FLASH_SR).addr), 0u);
  EXPECT_EQ(mcu.Peek((FLASH + FLASH_CR).addr) & (FLASH_CR_PER | FLASH_CR_STRT), 0u);

  FLASH_EraseInitTypeDef two = {FLASH_TYPEERASE_PAGES, 0x08007000, 2};
  // Counting starts at this call, although a page was erased before: the first page of the request
  // passes and the one at 0x08007800 fails.
  flash().FailNthErase(2);
  EXPECT_EQ(HAL_FLASHEx_Erase(&two, &page_error), HAL_ERROR);
  EXPECT_EQ(page_error, 0x08007800u);
  EXPECT_EQ(mcu.Peek((FLASH + FLASH_SR).addr), 0u);
  // The completed erases are those of 0x08006000 and 0x08007000; the failed one is not counted.
  EXPECT_EQ(flash().counts().page_erases, 2u);
}

TEST_F(FlashHal, EraseRefusesBadRequestsBeforeTouchingTheFlash) {
  struct Case {
    const char* name;
    FLASH_EraseInitTypeDef init;
    bool locked;
  };
  // The last page starts at 0x0803F800, so a count of 2 from there runs past the end although the
  // start address is valid.
  const Case cases[] = {
      {"mass erase", {0x01, 0x08002800, 1}, false},
      {"below the flash", {FLASH_TYPEERASE_PAGES, 0x07FFF800, 1}, false},
      {"past the end", {FLASH_TYPEERASE_PAGES, 0x08040000, 1}, false},
      {"pages beyond the end", {FLASH_TYPEERASE_PAGES, 0x0803F800, 2}, false},
      {"locked", {FLASH_TYPEERASE_PAGES, 0x08002800, 1}, true},
  };
  // Taken by value because the erase call needs a pointer to a request it may modify.
  for (Case c : cases) {
    SCOPED_TRACE(c.name);
    // There is no restart between rows, so each one sets the lock state it needs.
    if (c.locked) {
      HAL_FLASH_Lock();
    } else {
      HAL_FLASH_Unlock();
    }
    std::uint32_t page_error = 0;
    EXPECT_EQ(HAL_FLASHEx_Erase(&c.init, &page_error), HAL_ERROR);
    // A refused request has no failing page, so the out value is the same as after a success.
    EXPECT_EQ(page_error, 0xFFFFFFFFu);
  }
  EXPECT_TRUE(flash().touches().empty());
  EXPECT_TRUE(faults.empty());
}

TEST_F(FlashHal, EraseWaitsOutTheSlowestPageButTimesOutPastFiftyMilliseconds) {
  struct Case {
    std::uint64_t erase_ms;
    kvr_int32u start_ms;  // the millisecond count when the erase starts
    HAL_StatusTypeDef status;
  };
  const Case cases[] = {
      {40, 0, HAL_OK},
      {40, 0xFFFFFFF0u, HAL_OK},  // the count wraps during the wait
      {60, 0, HAL_TIMEOUT},
      {60, 0xFFFFFFF0u, HAL_TIMEOUT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.erase_ms << " ms from " << c.start_ms);
    Restart();
    // Set after Restart, which initialises the timer again. From 0xFFFFFFF0 the count wraps after
    // 16 ms, well inside both erase times.
    millisecond_counter = c.start_ms;
    flash().code_in_flash = false;  // code in flash would stall the core through the whole erase
    flash().page_erase_ps = c.erase_ms * 1'000'000'000ull;
    HAL_FLASH_Unlock();
    std::uint32_t page_error = 0;
    EXPECT_EQ(ErasePage(0x08010000, &page_error), c.status);
    // Unsigned subtraction stays right across the wrap: from 0xFFFFFFF0 to 0x23 gives 0x33, which
    // is 51 ms.
    const kvr_int32u waited = TimerGet() - c.start_ms;
    if (c.status == HAL_TIMEOUT) {
      EXPECT_EQ(page_error, 0x08010000u);
      // The limit is 50 ms; the upper bound leaves room for whole-millisecond counting and the
      // last turn of the polling loop.
      EXPECT_GE(waited, 50u);
      EXPECT_LE(waited, 52u);
    }
  }
}

}  // namespace
