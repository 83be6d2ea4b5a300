// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// Independent watchdog (IWDG), as RM0091 describes it: a 12-bit down-counter on the ~40 kHz LSI
// behind a prescaler, started by a key (or from reset when the option bytes ask for a hardware
// watchdog), reloaded by another, and never stopped again until a reset; when it runs out it resets
// the chip. PR, RLR and WINR take a third key before each change, and each change reaches the
// counter's clock domain some LSI cycles later, while SR shows it under way.
#pragma once

#include <cstdint>
#include <functional>

#include "Chip/clock.h"
#include "Chip/peripheral.h"
#include "Chip/wired.h"

namespace chip {

class Iwdg : public Peripheral {
 public:
  static constexpr std::uint32_t kKr = 0x00, kPr = 0x04, kRlr = 0x08, kSr = 0x0C, kWinr = 0x10;
  static constexpr std::uint32_t kKeyReload = 0xAAAA, kKeyStart = 0xCCCC, kKeyUnlock = 0x5555;
  static constexpr std::uint32_t kSrPvu = 1u << 0, kSrRvu = 1u << 1, kSrWvu = 1u << 2;
  static constexpr std::uint32_t kCountMax = 0xFFF;
  // A change of PR, RLR or WINR takes up to 5 LSI cycles to reach the counter.
  static constexpr unsigned kUpdateLsiCycles = 5;

  explicit Iwdg(Clock& clock) : clock_(&clock) { Reset(); }

  std::uint32_t Read(std::uint32_t offset, unsigned size) override;
  void Write(std::uint32_t offset, std::uint32_t value, unsigned size) override;
  std::uint32_t Peek(std::uint32_t offset, unsigned size) override;
  // A reset stops it (the option bytes may start it again) and clears what it has seen expire.
  void Reset() override;
  void Sync() override;
  std::uint64_t NextEventPs() const override;

  // As the start key does; the chip calls it at reset for a hardware watchdog.
  void Start();
  bool running() const { return running_; }
  // Whether it has run out since the last reset: the chip is to be reset.
  bool expired() const { return expired_; }
  // When the counter runs out; UINT64_MAX while it does not run.
  std::uint64_t ExpiryPs() const;

  // The LSI's frequency: 40 kHz typical, 30 to 50 kHz over parts and temperature.
  std::uint32_t lsi_hz = 40'000;
  // Called once when the counter runs out (or a reload comes outside the window), before the chip
  // is reset; without one the model aborts, so a host test that lets it run out fails loudly.
  std::function<void()> on_expiry;

  // Records of the reload key, which survive resets: how many came, and the longest time from a
  // reset or a reload to the next reload, in picoseconds.
  std::uint64_t reloads() const { return reloads_; }
  std::uint64_t longest_reload_gap_ps() const { return longest_gap_ps_; }
  void ClearRecord() {
    reloads_ = 0;
    longest_gap_ps_ = 0;
  }

 private:
  // The prescaler's divider as the counter sees it now.
  std::uint32_t Divider() const;
  std::uint64_t TickPs() const;
  std::uint32_t CounterNow() const;
  void Reload();
  void Expire();
  // Puts the changes whose update has reached the counter in effect.
  void Settle();

  Wired<Clock*> clock_;
  bool running_ = false, expired_ = false, unlocked_ = false;
  // The values the counter uses, and those written but still on their way.
  std::uint32_t pr_ = 0, rlr_ = kCountMax, winr_ = kCountMax;
  std::uint32_t pr_next_ = 0, rlr_next_ = kCountMax, winr_next_ = kCountMax;
  std::uint64_t pr_at_ps_ = 0, rlr_at_ps_ = 0, winr_at_ps_ = 0;  // when each arrives; 0: none on its way
  // The counter held count at anchor_ps_ and has counted down since, one every TickPs().
  std::uint64_t anchor_ps_ = 0;
  std::uint32_t count_ = kCountMax;

  std::uint64_t reloads_ = 0, longest_gap_ps_ = 0, last_reload_ps_ = 0;
};

}  // namespace chip
