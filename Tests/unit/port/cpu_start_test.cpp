// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// The hand-over to the user program: the order of its steps as the user program and the vector copy
// see them, and the two ways it declines without changing anything.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "Tests/support/chip_fixture.h"
#include "Tests/support/user_program.h"
#include "Tests/support/fake_hooks.h"
#include "boot.h"

namespace {

using kvr::test::FlashWord;
using kvr::test::Hooks;
using kvr::test::kUserProgramBase;

constexpr std::uint32_t kRcc = 0x40021000, kApb2Enr = kRcc + 0x18;
constexpr std::uint32_t kSysTickCtrl = 0xE000E010, kSysTickLoad = 0xE000E014, kSysTickVal = 0xE000E018;
constexpr std::uint32_t kUsart2Brr = 0x4000440C;
constexpr std::uint8_t kSramFill = 0xA5;

// What a step of the hand-over found.
struct Seen {
  bool primask;
  std::uint32_t mem_mode, systick_ctrl, systick_load, systick_val, apb2enr, usart2_brr;
};

class CpuStart : public kvr::test::BoardTest {
 protected:
  CpuStart() {
    CpuInit();
    TimerInit();
    mcu.Write(kUsart2Brr, 833, 4);
    std::memset(mcu.sram().data(), kSramFill, mcu.sram().size());
  }
  Seen Look() {
    return {core.primask,          mcu.syscfg().MemMode(), mcu.Peek(kSysTickCtrl), mcu.Peek(kSysTickLoad),
            mcu.Peek(kSysTickVal), mcu.Peek(kApb2Enr),     mcu.Peek(kUsart2Brr)};
  }
};

TEST_F(CpuStart, HandOverCopies192BytesRemapsAndEntersThroughTheFlashResetVector) {
  kvr::test::FlashValidUserProgram(mcu);
  const std::vector<std::uint8_t> table(mcu.flash().begin() + 0x2800, mcu.flash().begin() + 0x2800 + 0xC0);
  std::vector<Seen> during_copy;
  Hooks().on_cop_service = [&] {
    during_copy.push_back(Look());
    if (during_copy.size() == 192) {
      // After the last byte: the entry must still come from flash, read after the copy.
      kvr::test::PutFlashWord(mcu, kUserProgramBase + 4, 0x08003001);
      const std::uint32_t bogus = 0x0800DEAD;
      std::memcpy(mcu.sram().data() + 4, &bogus, 4);
    }
  };
  std::vector<Seen> at_entry;
  on_program_entry = [&](std::uint32_t) { at_entry.push_back(Look()); };
  // An interrupt pending at the unmask is taken at once, its vector fetched from address 0: that
  // must be the user program's table in SRAM by then.
  std::vector<Seen> at_unmask;
  core.on_irq_enable = [&] { at_unmask.push_back(Look()); };

  CpuStartUserProgram();

  EXPECT_EQ(Hooks().start_hook_calls, 1u);
  ASSERT_EQ(during_copy.size(), 192u) << "one COP service per copied byte";
  for (const Seen& s : during_copy) {
    EXPECT_TRUE(s.primask) << "interrupts stay masked while the vectors are copied";
    EXPECT_EQ(s.mem_mode, 0u) << "flash stays at address 0 until the copy is complete";
    EXPECT_EQ(s.systick_ctrl | s.systick_load | s.systick_val, 0u) << "SysTick already stopped";
    EXPECT_EQ(s.apb2enr & 1u, 1u) << "SYSCFG clocked before the copy";
    EXPECT_EQ(s.usart2_brr, 0u) << "peripherals already reset";
  }
  ASSERT_EQ(program_entries.size(), 1u);
  EXPECT_EQ(program_entries[0], 0x08003001u) << "reset vector read from flash at base + 4, after the copy";
  ASSERT_EQ(at_unmask.size(), 1u);
  EXPECT_EQ(at_unmask[0].mem_mode, 3u) << "SRAM at address 0 before interrupts are unmasked";
  EXPECT_EQ(at_unmask[0].systick_ctrl, 0u) << "SysTick stopped before interrupts are unmasked";
  ASSERT_EQ(at_entry.size(), 1u);
  EXPECT_FALSE(at_entry[0].primask);
  EXPECT_EQ(at_entry[0].mem_mode, 3u) << "SRAM at address 0";
  EXPECT_EQ(at_entry[0].systick_ctrl | at_entry[0].systick_load | at_entry[0].systick_val, 0u);
  EXPECT_EQ(at_entry[0].apb2enr & 1u, 1u) << "SYSCFG clock on";
  std::vector<std::uint8_t> copy(mcu.sram().begin(), mcu.sram().begin() + 0xC0);
  std::memcpy(copy.data() + 4, table.data() + 4, 4);  // undo the test's own change of word 1
  EXPECT_EQ(copy, table);
  for (std::size_t i = 0xC0; i < mcu.sram().size(); i++) {
    ASSERT_EQ(mcu.sram()[i], kSramFill) << "SRAM touched at offset 0x" << std::hex << i;
  }
}

// Between masking interrupts and the timer's set-up the HAL's tick can wrap once more; the request
// it leaves pending must not reach the user program.
TEST_F(CpuStart, AStaleSysTickRequestDoesNotFollowIntoTheUserProgram) {
  kvr::test::FlashValidUserProgram(mcu);
  mcu.Write(kSysTickCtrl, 0x7, 4);  // the HAL tick, exception on
  mcu.clock().AdvanceMs(2);
  mcu.Sync();
  TimerInit();
  ASSERT_TRUE(mcu.ppb().systick_pending);
  bool pending_at_entry = true;
  on_program_entry = [&](std::uint32_t) { pending_at_entry = mcu.ppb().systick_pending; };
  CpuStartUserProgram();
  ASSERT_EQ(program_entries.size(), 1u);
  EXPECT_FALSE(pending_at_entry);
}

// Declining leaves the links, peripherals, clocks, timer and memory map exactly as they were.
TEST_F(CpuStart, DeclinedStartChangesNothing) {
  struct Case {
    const char* why;
    bool program_valid;
    unsigned hook_calls;
  };
  for (const Case c :
       {Case{"invalid checksum: the hook is never asked", false, 0}, Case{"the board hook refuses", true, 1}}) {
    Hooks().start_hook_calls = 0;
    Hooks().start_allowed = KVR_FALSE;
    if (c.program_valid) kvr::test::FlashValidUserProgram(mcu);
    const kvr_int32u before_ms = TimerGet();
    std::array<std::uint32_t, 8> rcc_before{};
    for (std::size_t i = 0; i < rcc_before.size(); i++) rcc_before[i] = mcu.Peek(kRcc + 4 * i);
    const Seen before = Look();

    CpuStartUserProgram();

    EXPECT_EQ(Hooks().start_hook_calls, c.hook_calls) << c.why;
    EXPECT_TRUE(program_entries.empty()) << c.why;
    const Seen after = Look();
    EXPECT_TRUE(after.primask) << c.why;
    EXPECT_EQ(after.mem_mode, before.mem_mode) << c.why;
    EXPECT_EQ(after.systick_ctrl & 0x7u, 0x5u) << c.why;
    EXPECT_EQ(after.systick_load, before.systick_load) << c.why;
    EXPECT_EQ(after.usart2_brr, 833u) << c.why << ": USART2 not reset";
    for (std::size_t i = 0; i < rcc_before.size(); i++) {
      EXPECT_EQ(mcu.Peek(kRcc + 4 * i), rcc_before[i]) << c.why << ", RCC offset 0x" << std::hex << 4 * i;
    }
    mcu.clock().AdvanceMs(1);
    EXPECT_EQ(TimerGet(), before_ms + 1) << c.why << ": the timer keeps counting";
    EXPECT_EQ(mcu.sram()[0], kSramFill) << c.why;
  }
}

}  // namespace
