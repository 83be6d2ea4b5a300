// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
#include "Chip/iwdg.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace chip {

namespace {
constexpr std::uint64_t kPsPerSecond = 1'000'000'000'000ull;
constexpr std::uint32_t kPrMask = 0x7u;
}  // namespace

void Iwdg::Reset() {
  running_ = expired_ = unlocked_ = false;
  pr_ = pr_next_ = 0;
  rlr_ = rlr_next_ = winr_ = winr_next_ = kCountMax;
  pr_at_ps_ = rlr_at_ps_ = winr_at_ps_ = 0;
  count_ = kCountMax;
  anchor_ps_ = last_reload_ps_ = clock_->NowPs();
}

// 4 << PR, at most 256.
std::uint32_t Iwdg::Divider() const { return 4u << std::min<std::uint32_t>(pr_, 6u); }

std::uint64_t Iwdg::TickPs() const { return Divider() * kPsPerSecond / lsi_hz; }

std::uint32_t Iwdg::CounterNow() const {
  if (!running_) return count_;
  const std::uint64_t ticks = (clock_->NowPs() - anchor_ps_) / TickPs();
  return ticks >= count_ ? 0u : static_cast<std::uint32_t>(count_ - ticks);
}

// The reset comes one tick after the counter has reached 0: with RL 0 and the /4 prescaler,
// 0.1 ms after the reload.
std::uint64_t Iwdg::ExpiryPs() const {
  if (!running_) return UINT64_MAX;
  return anchor_ps_ + (static_cast<std::uint64_t>(count_) + 1u) * TickPs();
}

std::uint64_t Iwdg::NextEventPs() const {
  std::uint64_t next = expired_ ? UINT64_MAX : ExpiryPs();
  for (const std::uint64_t at : {pr_at_ps_, rlr_at_ps_, winr_at_ps_})
    if (at != 0) next = std::min(next, at);
  return next;
}

void Iwdg::Settle() {
  const std::uint64_t now = clock_->NowPs();
  for (;;) {
    std::uint64_t* due = nullptr;
    for (std::uint64_t* at : {&pr_at_ps_, &rlr_at_ps_, &winr_at_ps_})
      if (*at != 0 && *at <= now && (due == nullptr || *at < *due)) due = at;
    // An update that arrives after the counter has run out comes too late.
    if (due == nullptr || (running_ && ExpiryPs() <= *due)) return;
    if (due == &pr_at_ps_) {
      // The count so far at the old rate, the rest at the new one.
      if (running_) {
        const std::uint64_t ticks = (*due - anchor_ps_) / TickPs();
        count_ = static_cast<std::uint32_t>(count_ - std::min<std::uint64_t>(ticks, count_));
        anchor_ps_ += ticks * TickPs();
      }
      pr_ = pr_next_;
    } else if (due == &rlr_at_ps_) {
      rlr_ = rlr_next_;
    } else {
      winr_ = winr_next_;
    }
    *due = 0;
  }
}

void Iwdg::Sync() {
  Settle();
  if (running_ && !expired_ && clock_->NowPs() >= ExpiryPs()) Expire();
}

void Iwdg::Expire() {
  if (expired_) return;
  expired_ = true;
  if (!on_expiry) {
    std::fprintf(stderr, "chip model: the independent watchdog reset the chip, with no on_expiry handler\n");
    std::abort();
  }
  on_expiry();
}

void Iwdg::Start() {
  if (running_) return;
  running_ = true;
  count_ = kCountMax;  // from its reset value, whatever RLR holds
  anchor_ps_ = clock_->NowPs();
}

void Iwdg::Reload() {
  const std::uint64_t now = clock_->NowPs();
  reloads_++;
  longest_gap_ps_ = std::max(longest_gap_ps_, now - last_reload_ps_);
  last_reload_ps_ = now;
  if (!running_) return;
  // Outside the window (the counter still above WINR) a reload resets the chip instead.
  if (CounterNow() > winr_) {
    Expire();
    return;
  }
  count_ = rlr_;
  anchor_ps_ = now;
}

std::uint32_t Iwdg::Peek(std::uint32_t offset, unsigned size) {
  const std::uint64_t now = clock_->NowPs();
  auto on_its_way = [now](std::uint64_t at) { return at != 0 && at > now; };
  std::uint32_t value = 0;
  switch (offset & ~3u) {
    // Reads give what the counter uses: a value on its way shows only once it has arrived.
    case kPr: value = pr_; break;
    case kRlr: value = rlr_; break;
    case kWinr: value = winr_; break;
    case kSr:
      value = (on_its_way(pr_at_ps_) ? kSrPvu : 0u) | (on_its_way(rlr_at_ps_) ? kSrRvu : 0u) |
              (on_its_way(winr_at_ps_) ? kSrWvu : 0u);
      break;
    default: break;  // KR is write-only
  }
  return NarrowRead(value, offset, size);
}

std::uint32_t Iwdg::Read(std::uint32_t offset, unsigned size) {
  Sync();
  return Peek(offset, size);
}

void Iwdg::Write(std::uint32_t offset, std::uint32_t value, unsigned size) {
  Sync();
  if (expired_) return;
  const std::uint32_t reg = offset & ~3u;
  const std::uint32_t v = WidenWrite(0, offset, value, size);
  const std::uint64_t arrives = clock_->NowPs() + kUpdateLsiCycles * kPsPerSecond / lsi_hz;
  if (reg == kKr) {
    // Any key but the unlock one, the reload among them, locks PR, RLR and WINR again.
    const std::uint32_t key = v & 0xFFFFu;
    unlocked_ = key == kKeyUnlock;
    if (key == kKeyStart) Start();
    if (key == kKeyReload) Reload();
    return;
  }
  // Writable only after the unlock key, and only once the last change has arrived.
  if (!unlocked_) return;
  if (reg == kPr && pr_at_ps_ == 0) {
    pr_next_ = v & kPrMask;
    pr_at_ps_ = arrives;
  } else if (reg == kRlr && rlr_at_ps_ == 0) {
    rlr_next_ = v & kCountMax;
    rlr_at_ps_ = arrives;
  } else if (reg == kWinr && winr_at_ps_ == 0) {
    winr_next_ = v & kCountMax;
    winr_at_ps_ = arrives;
    // Writing the window reloads the counter.
    if (running_) {
      count_ = rlr_;
      anchor_ps_ = clock_->NowPs();
    }
  }
}

}  // namespace chip
