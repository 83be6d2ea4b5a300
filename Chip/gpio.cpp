// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
#include "Chip/gpio.h"

namespace chip {

namespace {
constexpr std::uint32_t kModeOutput = 1, kModeAnalog = 3;
constexpr std::uint32_t kPullUp = 1;  // PUPDR; pull-down and no pull both leave an undriven pin low here

std::uint32_t Field2(std::uint32_t reg, unsigned pin) { return (reg >> (2u * pin)) & 3u; }
}  // namespace

void GpioPort::Reset() {
  Changing([this] {
    const bool port_a = name_ == 'A';
    // Port A comes out of reset with PA13/PA14 serving SWD: alternate mode, PA13 pulled up, PA14 down.
    moder_ = port_a ? 0x28000000u : 0u;
    ospeedr_ = port_a ? 0x0C000000u : 0u;
    pupdr_ = port_a ? 0x24000000u : 0u;
    otyper_ = odr_ = afrl_ = afrh_ = 0;
  });
}

// An output drives its pin (an open-drain one only low); any other pin is left to what drives it from
// outside, then to the board's resistors, then to the port's own pull, and floats low otherwise.
std::uint16_t GpioPort::Levels() const {
  std::uint16_t levels = 0;
  for (unsigned pin = 0; pin < 16; pin++) {
    const std::uint32_t bit = 1u << pin;
    bool high = false;
    const bool push_pull = (otyper_ & bit) == 0;
    if (Field2(moder_, pin) == kModeOutput && (push_pull || (odr_ & bit) == 0)) {
      high = (odr_ & bit) != 0;
    } else if (driven_ & bit) {
      high = (driven_high_ & bit) != 0;
    } else if (external_pull_ups_ & bit) {
      high = true;
    } else {
      high = Field2(pupdr_, pin) == kPullUp;
    }
    if (high) levels |= bit;
  }
  return levels;
}

// The Schmitt trigger is off in analog mode, so those pins read 0.
std::uint16_t GpioPort::Idr() const {
  std::uint16_t analog = 0;
  for (unsigned pin = 0; pin < 16; pin++)
    if (Field2(moder_, pin) == kModeAnalog) analog |= 1u << pin;
  return Levels() & ~analog;
}

template <typename Change>
void GpioPort::Changing(Change change) {
  const std::uint16_t before = Levels();
  change();
  const std::uint16_t after = Levels();
  if (!on_pin_change || before == after) return;
  for (unsigned pin = 0; pin < 16; pin++)
    if (((before ^ after) >> pin) & 1u) on_pin_change(pin, (after >> pin) & 1u);
}

std::uint32_t GpioPort::Peek(std::uint32_t offset, unsigned size) {
  std::uint32_t v = 0;
  switch (offset & ~3u) {
    case kModer: v = moder_; break;
    case kOtyper: v = otyper_; break;
    case kOspeedr: v = ospeedr_; break;
    case kPupdr: v = pupdr_; break;
    case kIdr: v = Idr(); break;
    case kOdr: v = odr_; break;
    case kAfrl: v = afrl_; break;
    case kAfrh: v = afrh_; break;
    default: break;  // BSRR and BRR are write-only; the lock sequence of LCKR is not modelled
  }
  return NarrowRead(v, offset, size);
}

void GpioPort::Write(std::uint32_t offset, std::uint32_t value, unsigned size) {
  Changing([&] {
    auto merged = [&](std::uint32_t old) { return WidenWrite(old, offset, value, size); };
    switch (offset & ~3u) {
      case kModer: moder_ = merged(moder_); break;
      case kOtyper: otyper_ = merged(otyper_) & 0xFFFFu; break;
      case kOspeedr: ospeedr_ = merged(ospeedr_); break;
      case kPupdr: pupdr_ = merged(pupdr_); break;
      case kOdr: odr_ = merged(odr_) & 0xFFFFu; break;
      case kBsrr: {
        // One write sets and resets atomically; where both bits of a pin are set, set wins.
        const std::uint32_t bits = merged(0);
        odr_ = (odr_ & ~(bits >> 16)) | (bits & 0xFFFFu);
        break;
      }
      case kBrr: odr_ &= ~(merged(0) & 0xFFFFu); break;
      case kAfrl: afrl_ = merged(afrl_); break;
      case kAfrh: afrh_ = merged(afrh_); break;
      default: break;  // IDR is read-only
    }
  });
}

void GpioPort::Drive(unsigned pin, bool high) {
  Changing([&] {
    driven_ |= 1u << pin;
    driven_high_ = high ? (driven_high_ | (1u << pin)) : (driven_high_ & ~(1u << pin));
  });
}

void GpioPort::Release(unsigned pin) {
  Changing([&] { driven_ &= ~(1u << pin); });
}

void GpioPort::SetExternalPullUps(std::uint16_t pins) {
  Changing([&] { external_pull_ups_ = pins; });
}

}  // namespace chip
