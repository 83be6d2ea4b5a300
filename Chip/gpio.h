// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// One GPIO port: mode, output type, speed, pulls, output and input data, set/reset, alternate functions.
// Pin levels are worked out from the registers and from what drives the pins from outside the chip.
#pragma once

#include <cstdint>
#include <functional>

#include "Chip/peripheral.h"

namespace chip {

class GpioPort : public Peripheral {
 public:
  static constexpr std::uint32_t kModer = 0x00, kOtyper = 0x04, kOspeedr = 0x08, kPupdr = 0x0C, kIdr = 0x10,
                                 kOdr = 0x14, kBsrr = 0x18, kLckr = 0x1C, kAfrl = 0x20, kAfrh = 0x24, kBrr = 0x28;

  // name: 'A', 'B', ... (port A resets with its SWD pins in alternate mode).
  explicit GpioPort(char name) : name_(name) { Reset(); }

  std::uint32_t Read(std::uint32_t offset, unsigned size) override { return Peek(offset, size); }
  void Write(std::uint32_t offset, std::uint32_t value, unsigned size) override;
  std::uint32_t Peek(std::uint32_t offset, unsigned size) override;
  void Reset() override;
  // Input levels change from outside the chip, between the core's runs; the rest only by the bus.
  std::uint64_t NextEventPs() const override { return UINT64_MAX; }

  // Test back doors. The level of a pin as the board sees it.
  bool Level(unsigned pin) const { return (Levels() >> pin) & 1u; }
  // Something outside the chip (a button, a jumper, a probe) drives the pin, or lets it go again.
  void Drive(unsigned pin, bool high);
  void Release(unsigned pin);
  // Pins that resistors outside the chip tie high when nothing else drives them.
  void SetExternalPullUps(std::uint16_t pins);
  // Called for every pin whose level changes, after the change.
  std::function<void(unsigned pin, bool high)> on_pin_change;

 private:
  std::uint16_t Levels() const;
  std::uint16_t Idr() const;
  template <typename Change>
  void Changing(Change change);

  char name_;
  std::uint16_t external_pull_ups_ = 0;
  std::uint16_t driven_ = 0, driven_high_ = 0;  // outside the chip; survives resets of the port
  std::uint32_t moder_ = 0, otyper_ = 0, ospeedr_ = 0, pupdr_ = 0, odr_ = 0, afrl_ = 0, afrh_ = 0;
};

}  // namespace chip
