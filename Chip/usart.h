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
#include "Chip/wired.h"

namespace chip {

class Rcc;

class Usart : public Peripheral {
 public:
  static constexpr std::uint32_t kCr1 = 0x00, kCr2 = 0x04, kCr3 = 0x08, kBrr = 0x0C, kGtpr = 0x10, kRtor = 0x14,
                                 kRqr = 0x18, kIsr = 0x1C, kIcr = 0x20, kRdr = 0x24, kTdr = 0x28;
  static constexpr std::uint32_t kIrq = 28;         // USART2 on the NVIC
  static constexpr unsigned kTolerancePercent = 3;  // baud mismatch a 16x oversampling receiver survives

  // One character on the wire. at_ps is when its stop bit ends; framing_error marks a character the
  // receiving end could not take as 8N1 at its own speed (its value then is not what was meant).
  struct LineByte {
    std::uint8_t value;
    std::uint64_t at_ps;
    bool framing_error;
  };

  Usart(Clock& clock, Rcc& rcc, std::function<void()> raise_irq);

  std::uint32_t Read(std::uint32_t offset, unsigned size) override;
  void Write(std::uint32_t offset, std::uint32_t value, unsigned size) override;
  std::uint32_t Peek(std::uint32_t offset, unsigned size) override;
  void Reset() override;
  void Sync() override;

  // The far end of the line: a host sending and receiving 8N1 at line_baud.
  std::uint32_t line_baud = 57600;
  // Queues bytes back to back at the line's pace, after whatever is already on its way.
  void HostSend(std::span<const std::uint8_t> bytes);
  // Queues one byte whose stop bit ends at at_ps.
  void HostSendAt(std::uint64_t at_ps, std::uint8_t value);
  // When the last queued byte will have arrived (now, if nothing is on its way).
  std::uint64_t HostLineFreeAtPs() const;
  // One 8N1 character at line_baud.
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
  // The next n characters to end on the line, either way, are lost on it: the other end never sees
  // them. 0 cancels.
  void LoseCharacters(unsigned n) { lose_next_ = n; }

 private:
  std::uint32_t KernelHz() const;
  std::uint32_t UsartDiv() const;
  // One character of the present frame format, or UINT64_MAX when the USART cannot clock.
  std::uint64_t CharPs() const;
  bool MatchesLine() const;
  bool Enabled() const;
  bool TxEnabled() const;
  std::uint32_t IsrValue() const;
  void AdvanceTo(std::uint64_t now);
  void Receive(std::uint8_t value, bool line_error);
  void LoadShifter(std::uint64_t start_ps);
  void StartIdleFrame(std::uint64_t start_ps);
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
  bool shifting_ = false, shifting_data_ = false, shift_framing_error_ = false;
  std::uint16_t shift_value_ = 0;
  std::uint64_t shift_end_ps_ = 0;

  std::deque<LineByte> rx_line_;  // sorted by arrival
  unsigned lose_next_ = 0;
  std::vector<LineByte> tx_line_;
};

}  // namespace chip
