// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// What the LED does, told as a user would: "blinking at 100 ms" or "steady on", once per change of
// pattern instead of a line per edge.
#pragma once

#include <optional>
#include <string>

namespace vboard {

class LedWatch {
 public:
  // An edge of the LED pin at now_ms; a line when it makes a new pattern.
  std::optional<std::string> Edge(double now_ms, bool on);
  // Time passing without edges; a line when the LED has become steady.
  std::optional<std::string> Tick(double now_ms);
  // A reset: the clock restarts and the pin is low.
  void Restart();

 private:
  enum class Shown { kNothing, kBlinking, kSteady };
  std::optional<double> last_edge_ms_;
  std::optional<double> period_ms_;  // the interval between the last two edges
  bool on_ = false;
  Shown shown_ = Shown::kNothing;
  double shown_period_ms_ = 0;
  bool shown_on_ = false;
};

}  // namespace vboard
