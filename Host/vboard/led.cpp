// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
#include "Host/vboard/led.h"

#include <algorithm>
#include <cmath>

#include <fmt/core.h>

namespace vboard {

namespace {
// Two intervals this close are one rhythm; timer ticks and pass jitter make them differ a little.
bool Same(double a, double b) { return std::abs(a - b) <= std::max(0.5, 0.02 * std::max(a, b)); }
// No edge for three periods (or 300 ms before a rhythm is known) is a steady LED.
constexpr double kSteadyPeriods = 3.0, kSteadyMinMs = 300.0;
}  // namespace

std::optional<std::string> LedWatch::Edge(double now_ms, bool on) {
  on_ = on;
  std::optional<double> interval;
  if (last_edge_ms_) interval = now_ms - *last_edge_ms_;
  last_edge_ms_ = now_ms;
  const bool rhythm = interval && period_ms_ && Same(*interval, *period_ms_);
  period_ms_ = interval;
  if (!rhythm) return std::nullopt;
  if (shown_ == Shown::kBlinking && Same(shown_period_ms_, *interval)) return std::nullopt;
  shown_ = Shown::kBlinking;
  // Whole milliseconds, as a user states a blink rate; a fast rhythm keeps a decimal.
  shown_period_ms_ = *interval >= 10.0 ? std::round(*interval) : std::round(*interval * 10.0) / 10.0;
  return fmt::format("led blinking at {:g} ms from {:.1f} ms", shown_period_ms_, now_ms);
}

std::optional<std::string> LedWatch::Tick(double now_ms) {
  const double last = last_edge_ms_.value_or(0.0);
  const double wait = std::max(kSteadyMinMs, period_ms_.value_or(0.0) * kSteadyPeriods);
  if (now_ms - last < wait) return std::nullopt;
  if (shown_ == Shown::kSteady && shown_on_ == on_) return std::nullopt;
  shown_ = Shown::kSteady;
  shown_on_ = on_;
  period_ms_.reset();
  return fmt::format("led steady {} from {:.1f} ms", on_ ? "on" : "off", last);
}

void LedWatch::Restart() {
  last_edge_ms_.reset();
  period_ms_.reset();
  on_ = false;
  shown_ = Shown::kNothing;
}

}  // namespace vboard
