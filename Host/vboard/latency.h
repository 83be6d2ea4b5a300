// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// What lies between the board and its host on a real desk: a USB adapter that gathers bytes, a
// Bluetooth serial link, a socketcand server on another machine. Each byte or frame arrives a fixed
// time after it was sent, plus up to a jitter at random, and always in the order it was sent. The
// times are the wall clock's, as a host sees them, whether the board is paced or runs free.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <deque>
#include <random>
#include <utility>

namespace vboard {

struct Latency {
  std::chrono::microseconds each_way{0};
  std::chrono::microseconds jitter{0};  // up to this much more, drawn for every byte or frame
  bool any() const { return each_way.count() > 0 || jitter.count() > 0; }
};

template <typename T>
class DelayLine {
 public:
  using Clock = std::chrono::steady_clock;

  explicit DelayLine(Latency latency, unsigned seed = 1) : latency_(latency), random_(seed) {}

  void Push(T item) {
    const auto now = Clock::now();
    if (now - last_push_ > kTogether && latency_.jitter.count() > 0)
      jitter_ = std::chrono::microseconds(
          std::uniform_int_distribution<std::chrono::microseconds::rep>(0, latency_.jitter.count())(random_));
    last_push_ = now;
    auto due = now + latency_.each_way + jitter_;
    // Nothing overtakes: a byte drawn a shorter delay than the one before it waits for that one.
    due = std::max(due, last_due_);
    last_due_ = due;
    queue_.emplace_back(due, std::move(item));
  }
  // The oldest item, once its time has come.
  const T* Due() const {
    return !queue_.empty() && queue_.front().first <= Clock::now() ? &queue_.front().second : nullptr;
  }
  void Pop() { queue_.pop_front(); }
  std::size_t size() const { return queue_.size(); }

 private:
  // Closer to the one before than this, an item shares its delay.
  static constexpr std::chrono::milliseconds kTogether{2};

  Latency latency_;
  std::mt19937 random_;
  Clock::time_point last_push_{};
  std::chrono::microseconds jitter_{0};
  Clock::time_point last_due_{};
  std::deque<std::pair<Clock::time_point, T>> queue_;
};

}  // namespace vboard
