// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// The whole firmware from reset, main() included: the entry window, the board's start condition, the
// LED while the bootloader runs, and the board the user program is handed. main() never returns, so
// each run happens in a child process that ends through the chip's callbacks with an exit status
// saying what it saw.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "Tests/support/chip_fixture.h"
#include "Tests/support/user_program.h"

int BoardMain(void);
extern std::uint32_t millisecond_counter;

namespace {

constexpr std::uint64_t kPsPerMs = 1'000'000'000;
constexpr std::uint32_t kRcc = 0x40021000, kAhbEnr = kRcc + 0x14, kApb2Enr = kRcc + 0x18, kApb1Enr = kRcc + 0x1C;
constexpr std::uint32_t kSysTick = 0xE000E010;
constexpr std::uint32_t kSyscfgExticr1 = 0x40010008;

class Board : public kvr::test::ChipTest {
 protected:
  double NowMs() { return static_cast<double>(mcu.clock().NowPs()) / kPsPerMs; }
  // Records the LED's edges and their times.
  void WatchLed() {
    mcu.gpio('A').on_pin_change = [this](unsigned pin, bool) {
      if (pin == 5) led_edges_ms.push_back(NowMs());
    };
  }
  // Every gap between two edges is one blink interval, to within the millisecond of the count's
  // resolution (the first toggle comes at count 0, anywhere in the first millisecond).
  std::string LedIntervalFault(double interval_ms) {
    for (std::size_t i = 1; i < led_edges_ms.size(); i++) {
      const double gap = led_edges_ms[i] - led_edges_ms[i - 1];
      if (gap < interval_ms - 1.0 || gap > interval_ms + 1.0) return "LED gap " + std::to_string(gap) + " ms";
    }
    return "";
  }
  // Ends the child: status 0 when faults is empty, otherwise 1 with the faults on stderr.
  [[noreturn]] static void Finish(const std::vector<std::string>& faults) {
    for (const auto& f : faults) std::fprintf(stderr, "%s\n", f.c_str());
    std::fflush(stderr);
    _exit(faults.empty() ? 0 : 1);
  }
  // The state the user program is entered in.
  std::vector<std::string> HandOverFaults() {
    std::vector<std::string> f;
    auto expect = [&](bool ok, const char* what) {
      if (!ok) f.push_back(what);
    };
    expect(!core.primask, "interrupts unmasked");
    expect(mcu.syscfg().MemMode() == 3, "SRAM at address 0");
    expect(std::memcmp(mcu.sram().data(), mcu.flash().data() + 0x2800, 0xC0) == 0, "vector table copied");
    expect(mcu.Peek(kSysTick) == 0 && mcu.Peek(kSysTick + 4) == 0 && mcu.Peek(kSysTick + 8) == 0, "SysTick at 0");
    expect(mcu.clock().Hz() == 8'000'000 && mcu.Peek(kRcc + 4) == 0, "on the HSI at 8 MHz");
    expect(mcu.Peek(kAhbEnr) == (0x14u | (1u << 22)), "of the port clocks only GPIOF on");
    expect(mcu.Peek(kApb1Enr) == 0 && mcu.Peek(kApb2Enr) == 1, "of the APB clocks only SYSCFG on");
    expect(!mcu.gpio('A').Level(5), "LED dark");
    expect(mcu.Peek(0x48000000) == 0x28000000u, "GPIOA in its reset state");
    expect(mcu.Peek(0x40004400) == 0, "USART2 reset");
    expect(mcu.Peek(kSyscfgExticr1) == 0, "SYSCFG reset");
    return f;
  }

  std::vector<double> led_edges_ms;
};

// With a hardware watchdog too (WDG_SW cleared: it runs from reset, 409.6 ms from one refresh to the
// reset, shorter than the window): the service points keep it from resetting the bootloader, and
// the program is entered with the whole time ahead of it.
TEST_F(Board, ValidProgramStartsWhenTheWindowHasRunOut) {
  for (const bool hardware_watchdog : {false, true}) {
    auto run = [&] {
      mcu.SetHardwareWatchdog(hardware_watchdog);
      mcu.PowerOnReset();
      kvr::test::FlashValidUserProgram(mcu);
      WatchLed();
      // A SYSCFG register away from its reset value while the bootloader runs, as an earlier
      // program could leave it: only the hand-over's APB2 reset brings it back.
      mcu.gpio('A').on_pin_change = [this, led = mcu.gpio('A').on_pin_change](unsigned pin, bool high) {
        if (led_edges_ms.empty()) {
          mcu.Write(kSyscfgExticr1, 0x1111, 4);
          if (mcu.Peek(kSyscfgExticr1) != 0x1111) Finish({"EXTICR1 not written"});
        }
        led(pin, high);
      };
      mcu.iwdg().on_expiry = [this] { Finish({"the watchdog reset the chip at " + std::to_string(NowMs()) + " ms"}); };
      on_program_entry = [this, hardware_watchdog](std::uint32_t entry) {
        std::vector<std::string> f = HandOverFaults();
        if (entry != kvr::test::kUserResetHandler) f.push_back("entry " + std::to_string(entry));
        if (millisecond_counter < 500 || millisecond_counter > 502) {
          f.push_back("started at count " + std::to_string(millisecond_counter));
        }
        // Lit at the first pass, toggled every 100 ms, put out by the start hook.
        if (led_edges_ms.size() != 6) {
          f.push_back(std::to_string(led_edges_ms.size()) + " LED edges");
        } else {
          led_edges_ms.pop_back();
          if (const std::string gap = LedIntervalFault(100.0); !gap.empty()) f.push_back(gap);
        }
        const double ahead_ms = static_cast<double>(mcu.iwdg().ExpiryPs() - mcu.clock().NowPs()) / kPsPerMs;
        if (hardware_watchdog && ahead_ms < 409.0) {
          f.push_back("the program has " + std::to_string(ahead_ms) + " ms before the watchdog resets it");
        }
        Finish(f);
      };
      BoardMain();
    };
    EXPECT_EXIT(run(), ::testing::ExitedWithCode(0), "") << (hardware_watchdog ? "hardware watchdog" : "no watchdog");
  }
}

// No start: the loop runs on and the LED keeps blinking at 100 ms.
TEST_F(Board, WithoutAValidProgramOrWithTheButtonHeldTheBootloaderStaysResident) {
  struct Case {
    const char* why;
    bool program_valid, button_held;
  };
  for (const Case c : {Case{"no valid program", false, false}, Case{"button held", true, true}}) {
    if (c.program_valid) kvr::test::FlashValidUserProgram(mcu);
    if (c.button_held) mcu.gpio('C').Drive(13, false);
    EXPECT_EXIT(
        {
          on_program_entry = [](std::uint32_t) { Finish({"the user program was started"}); };
          mcu.gpio('A').on_pin_change = [this](unsigned pin, bool) {
            if (pin != 5) return;
            led_edges_ms.push_back(NowMs());
            if (led_edges_ms.size() < 10) return;  // 900 ms: well past the window
            const std::string gap = LedIntervalFault(100.0);
            Finish(gap.empty() ? std::vector<std::string>{} : std::vector<std::string>{gap});
          };
          BoardMain();
        },
        ::testing::ExitedWithCode(0), "")
        << c.why;
  }
}

// CONNECT over RS232 at 100 ms, DISCONNECT at 800 ms: the window, run out meanwhile, closes at the
// first check after the disconnection.
TEST_F(Board, AConnectedHostHoldsTheBootloaderUntilItDisconnects) {
  kvr::test::FlashValidUserProgram(mcu);
  auto& usart = mcu.usart2();
  const std::uint64_t char_ps = usart.LineCharPs();
  auto send_at = [&](double ms, const std::vector<std::uint8_t>& frame) {
    std::uint64_t at = static_cast<std::uint64_t>(ms * kPsPerMs);
    for (std::uint8_t b : frame) usart.HostSendAt(at += char_ps, b);
  };
  send_at(100, {0x02, 0xFF, 0x00});
  send_at(800, {0x01, 0xFE});
  on_program_entry = [&](std::uint32_t) {
    std::vector<std::string> f;
    const double disconnected_ms = 800.0 + 2 * static_cast<double>(char_ps) / kPsPerMs;
    if (NowMs() < disconnected_ms || NowMs() > disconnected_ms + 1.0) {
      f.push_back("started at " + std::to_string(NowMs()) + " ms");
    }
    const auto sent = usart.TakeTransmitted();
    if (sent.size() < 2 || sent[0].value != 0x08 || sent[1].value != 0xFF) f.push_back("CONNECT not answered");
    // The start follows the DISCONNECT answer at once; its last byte must be out before USART2 is reset.
    if (sent.size() != 11 || sent[9].value != 0x01 || sent[10].value != 0xFF) {
      f.push_back("DISCONNECT answered with " + std::to_string(sent.size() - 9) + " of its 2 bytes");
    }
    Finish(f);
  };
  EXPECT_EXIT(BoardMain(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
