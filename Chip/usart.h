// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// USART (the v2 block of the STM32F0), as USART2: a double-buffered transmitter, a receiver with a
// single data register, the baud rate from BRR and the kernel clock, and the far end of the line.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <span>
#include <vector>

#include "Chip/clock.h"
#include "Chip/peripheral.h"
#include "Chip/usart_line.h"
#include "Chip/wired.h"

namespace chip {

class Rcc;

class Usart : public Peripheral {
 public:
  static constexpr std::uint32_t kCr1 = 0x00, kCr2 = 0x04, kCr3 = 0x08, kBrr = 0x0C, kGtpr = 0x10, kRtor = 0x14,
                                 kRqr = 0x18, kIsr = 0x1C, kIcr = 0x20, kRdr = 0x24, kTdr = 0x28;
  static constexpr std::uint32_t kIrq = 28;  // USART2 on the NVIC

  // One character on the wire. at_ps is when its stop bits end. Sent by the USART: the value, framing
  // and parity errors as the host's end sampled it at its own format. From the host: brk holds the
  // line low over the whole frame instead of sending value.
  struct LineByte {
    std::uint8_t value;
    std::uint64_t at_ps;
    bool framing_error = false;
    bool parity_error = false;
    bool brk = false;
  };

  Usart(Clock& clock, Rcc& rcc, std::function<void()> raise_irq);

  std::uint32_t Read(std::uint32_t offset, unsigned size) override;
  void Write(std::uint32_t offset, std::uint32_t value, unsigned size) override;
  std::uint32_t Peek(std::uint32_t offset, unsigned size) override;
  void Reset() override;
  void Sync() override;

  // The far end of the line: a host sending and receiving at this format (8N1 at 57600 baud until
  // set). Where it differs from the USART's own, each end samples the other's levels at its format.
  LineFormat line;
  // Queues bytes back to back at the line's pace, after whatever is already on its way.
  void HostSend(std::span<const std::uint8_t> bytes);
  // Queues one byte whose stop bit ends at at_ps.
  void HostSendAt(std::uint64_t at_ps, std::uint8_t value);
  // When the last queued byte will have arrived (now, if nothing is on its way).
  std::uint64_t HostLineFreeAtPs() const;
  // Queues a break: the line held low for a frame at the host's format, after what is on its way.
  void HostSendBreak();
  // One character at the host's format.
  std::uint64_t LineCharPs() const;
  // The bytes the USART has sent since the last call. When on_transmit is set, bytes go there instead.
  std::vector<LineByte> TakeTransmitted();
  std::function<void(const LineByte&)> on_transmit;
  // Nothing in TDR or the shift register. A byte that cannot leave (TE clear) keeps it busy for good.
  bool TransmitterIdle();
  // Next time the block's state changes by itself (a byte arrives or leaves); UINT64_MAX if never.
  std::uint64_t NextEventPs() const override;
  // The rate BRR and the kernel clock give now; 0 when the USART cannot clock characters.
  double BaudRate() const;
  // The frame format CR1 (M, PCE, PS), CR2 (STOP) and the rate give now.
  LineFormat Format() const;
  // The next n characters to end on the line, either way, are lost on it: the other end never sees
  // them. 0 cancels.
  void LoseCharacters(unsigned n) { lose_next_ = n; }
  // Characters the receiver took with a framing or parity error since the model was made (a reset keeps the count).
  struct LineErrors {
    std::uint64_t framing = 0, parity = 0;
  };
  const LineErrors& receive_errors() const { return receive_errors_; }

 private:
  std::uint32_t KernelHz() const;
  std::uint32_t UsartDiv() const;
  // One character of the present frame format, or UINT64_MAX when the USART cannot clock.
  std::uint64_t CharPs() const;
  bool Enabled() const;
  bool TxEnabled() const;
  std::uint32_t IsrValue() const;
  void AdvanceTo(std::uint64_t now);
  void Receive(const LineByte& b);
  void LoadShifter(std::uint64_t start_ps);
  void StartIdleFrame(std::uint64_t start_ps);
  // The character in the shift register, as the host's end takes it.
  void SendToHost(std::uint64_t end_ps);
  void Emit(const LineByte& byte);
  void ClearStatus();
  void UpdateIrq();

  Wired<Clock*> clock_;
  Wired<Rcc*> rcc_;
  Wired<std::function<void()>> raise_irq_;

  std::uint32_t cr1_ = 0, cr2_ = 0, cr3_ = 0, brr_ = 0, gtpr_ = 0, rtor_ = 0;
  std::uint32_t status_ = 0;  // PE, FE, NF, ORE, RXNE, TC as ISR holds them
  std::uint16_t rdr_ = 0;
  bool tdr_full_ = false;
  std::uint16_t tdr_ = 0;
  bool shifting_ = false, shifting_data_ = false;
  std::uint16_t shift_value_ = 0;
  std::uint64_t shift_end_ps_ = 0;

  std::deque<LineByte> rx_line_;  // sorted by arrival
  // Where the formats differ: until when each receiver is still busy with its last frame.
  double rx_busy_until_ps_ = 0, host_busy_until_ps_ = 0;
  unsigned lose_next_ = 0;
  LineErrors receive_errors_;
  std::vector<LineByte> tx_line_;
};

}  // namespace chip
