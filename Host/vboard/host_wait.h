// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// The virtual time a board spends waiting for its host: from the end of what the firmware sent to
// the host's next input. What is left of a session's time is the bootloader's own (line, flash,
// processing); --stats tells both, so that a slow host and a slow board can be told apart.
#pragma once

#include <algorithm>
#include <cstdint>

namespace vboard {

class HostWait {
 public:
  // The firmware's output to the host ends at end_ps.
  void Answered(std::uint64_t end_ps) {
    pending_ = true;
    end_ps_ = end_ps;
    last_ps_ = std::max(last_ps_, end_ps);
  }
  // Input from the host reaches the chip at now_ps.
  void Asked(std::uint64_t now_ps) {
    if (pending_ && now_ps > end_ps_) total_ps_ += now_ps - end_ps_;
    pending_ = false;
    last_ps_ = std::max(last_ps_, now_ps);
  }
  // The clock restarts at a reset.
  void Restart() {
    pending_ = false;
    last_ps_ = 0;
  }
  std::uint64_t total_ps() const { return total_ps_; }
  // When the host and the firmware last exchanged anything, either way.
  std::uint64_t last_ps() const { return last_ps_; }

 private:
  bool pending_ = false;
  std::uint64_t end_ps_ = 0, total_ps_ = 0, last_ps_ = 0;
};

}  // namespace vboard
