// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// Fuzz target one level below the XCP slave: raw bytes on the USART2 line with their timing, and raw
// frames on the CAN bus, through the real links and the dispatcher while the bootloader's loop
// (BootTask) runs, so that framing, time-out and link faults are found too. After every input,
// nothing outside the user program area may have been programmed or erased, and a CONNECT on the
// serial line must still be answered once the bootloader has been left alone for a while. Bus
// faults of the model and sanitizer findings abort.
//
// Input: events one after another, each a tag byte and what it names (missing bytes read as 0):
//   00gggggg v         a byte v on the serial line, g its gap after the previous event:
//                      0 back to back, 1 to 31 that many 20 us, 32 to 63 (g - 32) times 4 ms,
//                      so that frames cross the 100 ms frame limit
//   10erqggg d [id] .. a CAN frame, ggg ms after the previous event: e extended, r remote, q on
//                      the bootloader's request identifier (else an identifier of 2 or 4 bytes
//                      follows), the DLC in d's low nibble, then the data bytes it carries
//   11atttt            t times 8 ms of nothing; a set: the other node stops acknowledging the
//                      bootloader's frames, or starts again
// Inputs start with a host connected over the serial line.
#include <algorithm>
#include <cstdint>

#include "Tests/fuzz/session.h"
#include "boot.h"

namespace {

constexpr std::uint64_t kUs = 1'000'000, kMs = 1'000'000'000;
constexpr std::uint32_t kRequestId = 0x667;
// Longer than the serial frame limit: what was under way by then is dropped.
constexpr std::uint64_t kSettlePs = 150 * kMs;
const std::uint8_t kConnectFrame[] = {0x02, 0xFF, 0x00};

class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool empty() const { return at_ >= size_; }
  std::uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

// Runs the bootloader's loop until `until_ps`, or until it starts the user program.
void RunUntil(kvr::fuzz::Session& session, std::uint64_t until_ps) {
  while (session.mcu().clock().NowPs() < until_ps && !session.started()) session.Call(BootTask);
}

// Runs the bootloader's loop until `quiet_ps` have passed since the end of its last call that held
// the core for long (an erase of many pages): the bootloader's millisecond count, polled from
// SysTick, stands still while the core stalls on the flash, so a serial frame begun before such a
// call meets its limit only that long after it, as on the chip.
void Settle(kvr::fuzz::Session& session, std::uint64_t quiet_ps) {
  constexpr std::uint64_t kLongCallPs = 10 * kMs;
  const chip::Clock& clock = session.mcu().clock();
  std::uint64_t quiet_from = clock.NowPs();
  while (clock.NowPs() < quiet_from + quiet_ps && !session.started()) {
    const std::uint64_t start = clock.NowPs();
    session.Call(BootTask);
    if (clock.NowPs() - start > kLongCallPs) quiet_from = clock.NowPs();
  }
}

std::uint64_t SerialGapPs(unsigned g) {
  if (g == 0) return 0;
  if (g < 32) return g * 20 * kUs;
  return (g - 32) * 4 * kMs;
}

chip::CanFrame ReadFrame(std::uint8_t tag, Input& in) {
  chip::CanFrame f;
  f.extended = (tag & 0x20) != 0;
  f.remote = (tag & 0x10) != 0;
  f.dlc = in.Byte() & 0x0F;
  if (tag & 0x08) {
    f.id = kRequestId;
  } else if (f.extended) {
    std::uint32_t id = 0;
    for (int i = 0; i < 4; i++) id = id << 8 | in.Byte();
    f.id = id & chip::CanFrame::kMaxExtId;
  } else {
    f.id = (static_cast<std::uint32_t>(in.Byte()) << 8 | in.Byte()) & chip::CanFrame::kMaxStdId;
  }
  for (unsigned i = 0; i < f.DataBytes(); i++) f.data[i] = in.Byte();
  return f;
}

// The session every input starts in: booted, with a host connected over the serial line.
kvr::fuzz::Session& Connected() {
  return kvr::fuzz::SavedSession([](kvr::fuzz::Session& session) {
    chip::Chip& mcu = session.mcu();
    mcu.usart2().HostSend(kConnectFrame);
    RunUntil(session, mcu.usart2().HostLineFreeAtPs() + 10 * kMs);
    return session.Line() == kvr::fuzz::kConnectFrame;
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kvr::fuzz::Session& session = Connected();
  session.Restore();
  chip::Chip& mcu = session.mcu();
  auto& usart = mcu.usart2();
  auto& can = mcu.can();

  Input in(data, size);
  std::uint64_t t = mcu.clock().NowPs();  // when the last event happened
  while (!in.empty() && !session.started()) {
    const std::uint8_t tag = in.Byte();
    switch (tag >> 6) {
      case 0:
      case 1: {
        // Its stop bit ends a character after its start, and no sooner than the line is free.
        const std::uint64_t end = std::max(t + SerialGapPs(tag & 0x3F), usart.HostLineFreeAtPs()) + usart.LineCharPs();
        usart.HostSendAt(end, in.Byte());
        t = end;
        break;
      }
      case 2:
        t += (tag & 0x07) * kMs;
        can.InjectFrameAt(ReadFrame(tag, in), t);
        break;
      default:
        t += (tag & 0x0F) * 8 * kMs;
        if (tag & 0x20) {
          RunUntil(session, t);
          can.bus_acknowledges = !can.bus_acknowledges;
        }
        break;
    }
  }
  RunUntil(session, std::max(t, usart.HostLineFreeAtPs()) + kSettlePs);
  session.CheckFlash();
  if (session.started()) return 0;

  can.bus_acknowledges = true;
  Settle(session, kSettlePs);
  session.Line();
  usart.HostSend(kConnectFrame);
  RunUntil(session, usart.HostLineFreeAtPs() + 20 * kMs);
  if (!session.started() && session.Line() != kvr::fuzz::kConnectFrame)
    kvr::fuzz::Finding("CONNECT on the serial line is no longer answered");
  return 0;
}
