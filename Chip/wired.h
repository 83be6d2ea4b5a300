// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// A part's tie to the rest of its chip: another part, its interrupt line, the memory it drives.
// Assigning one chip's state to another (Chip::operator=) copies every part's registers and
// timers, but each part must stay tied to its own chip, so a Wired keeps its value on assignment.
#pragma once

#include <type_traits>
#include <utility>

namespace chip {

template <typename T>
class Wired {
 public:
  Wired(T to) : to_(std::move(to)) {}  // NOLINT(google-explicit-constructor): set once, in the part's constructor
  Wired(const Wired&) = delete;
  Wired& operator=(const Wired&) { return *this; }

  auto operator->() const {
    if constexpr (std::is_pointer_v<T>) return to_;
    else return &to_;
  }
  decltype(auto) operator*() const {
    if constexpr (std::is_pointer_v<T>) return *to_;
    else return (to_);
  }
  template <typename... Args>
  decltype(auto) operator()(Args&&... args) const {
    return to_(std::forward<Args>(args)...);
  }
  explicit operator bool() const { return static_cast<bool>(to_); }

 private:
  T to_;
};

}  // namespace chip
