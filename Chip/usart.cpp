// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
#include "Chip/usart.h"

#include <algorithm>
#include <limits>

#include "Chip/rcc.h"

namespace chip {

namespace {
constexpr std::uint64_t kNever = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kPsPerSecond = 1'000'000'000'000ull;

constexpr std::uint32_t kUe = 1u << 0, kRe = 1u << 2, kTe = 1u << 3, kRxneIe = 1u << 5, kTcIe = 1u << 6,
                        kTxeIe = 1u << 7, kPeIe = 1u << 8, kPs = 1u << 9, kPce = 1u << 10, kM0 = 1u << 12,
                        kOver8 = 1u << 15, kM1 = 1u << 28;
constexpr std::uint32_t kCr1Mask = 0x1FFFFFFFu;
// M1, DEAT, DEDT, OVER8, M0, WAKE, PCE, PS: frozen while UE is set.
constexpr std::uint32_t kCr1Locked = kM1 | (0x3FFu << 16) | kOver8 | kM0 | (1u << 11) | kPce | (1u << 9);
constexpr std::uint32_t kCr2Mask = 0xFFFFFF70u;  // every CR2 field is frozen while UE is set
constexpr std::uint32_t kStopShift = 12;
constexpr std::uint32_t kCr3Mask = 0x007EFFFFu;
constexpr std::uint32_t kEie = 1u << 0, kOvrDis = 1u << 12;
// EIE, DMAR, DMAT, CTSIE and WUFIE stay writable while UE is set; the rest of CR3 is frozen.
constexpr std::uint32_t kCr3Locked = kCr3Mask & ~(kEie | (1u << 6) | (1u << 7) | (1u << 10) | (1u << 22));
constexpr std::uint32_t kRxFrq = 1u << 3;

constexpr std::uint32_t kPe = 1u << 0, kFe = 1u << 1, kNf = 1u << 2, kOre = 1u << 3, kIdle = 1u << 4, kRxne = 1u << 5,
                        kTc = 1u << 6, kTxe = 1u << 7, kTeAck = 1u << 21, kReAck = 1u << 22;
constexpr std::uint32_t kClearable = kPe | kFe | kNf | kOre | kIdle | kTc;  // ICR clears them bit for bit

std::uint64_t AddSat(std::uint64_t a, std::uint64_t b) { return b > kNever - a ? kNever : a + b; }
}  // namespace

Usart::Usart(Clock& clock, Rcc& rcc, std::function<void()> raise_irq)
    : clock_(&clock), rcc_(&rcc), raise_irq_(std::move(raise_irq)) {
  Reset();
}

void Usart::Reset() {
  cr1_ = cr2_ = cr3_ = brr_ = gtpr_ = rtor_ = 0;
  status_ = kTc;
  rdr_ = tdr_ = shift_value_ = 0;
  tdr_full_ = shifting_ = shifting_data_ = false;
  shift_end_ps_ = 0;
  rx_busy_until_ps_ = host_busy_until_ps_ = 0;
  // The line's bytes on their way are lost: the block is held off the line while in reset.
  rx_line_.clear();
}

std::uint32_t Usart::KernelHz() const {
  switch ((rcc_->Peek(Rcc::kCfgr3, 4) >> 16) & 0x3u) {
    case 0: return rcc_->PclkHz();
    case 1: return rcc_->SysclkHz();
    case 3: return Rcc::kHsiHz;
    default: return 0;  // LSE: not fitted on this board
  }
}

std::uint32_t Usart::UsartDiv() const {
  // With 8x oversampling BRR[2:0] holds USARTDIV[3:0] shifted right by one.
  return (cr1_ & kOver8) ? ((brr_ & 0xFFF0u) | ((brr_ & 0x7u) << 1)) : brr_;
}

std::uint64_t Usart::CharPs() const {
  const std::uint32_t hz = KernelHz();
  const std::uint32_t div = UsartDiv();
  if (hz == 0 || div < 16) return kNever;
  const unsigned data_bits = (cr1_ & kM1) ? 7 : (cr1_ & kM0) ? 9 : 8;
  constexpr unsigned kStopHalfBits[4] = {2, 1, 4, 3};  // 1, 0.5, 2, 1.5 stop bits
  const unsigned half_bits = 2 * (1 + data_bits) + kStopHalfBits[(cr2_ >> kStopShift) & 0x3u];
  const std::uint64_t per_second = static_cast<std::uint64_t>(hz) * ((cr1_ & kOver8) ? 4u : 2u);
  return static_cast<std::uint64_t>(static_cast<unsigned __int128>(half_bits) * div * kPsPerSecond / per_second);
}

double Usart::BaudRate() const {
  const std::uint32_t div = UsartDiv();
  if (KernelHz() == 0 || div < 16) return 0.0;
  return static_cast<double>(KernelHz()) * ((cr1_ & kOver8) ? 2.0 : 1.0) / div;
}

LineFormat Usart::Format() const {
  constexpr unsigned kStopHalfBits[4] = {2, 1, 4, 3};                  // 1, 0.5, 2, 1.5 stop bits
  const unsigned word_bits = (cr1_ & kM1) ? 7 : (cr1_ & kM0) ? 9 : 8;  // the parity bit counted
  const bool parity = (cr1_ & kPce) != 0;
  return {BaudRate(), word_bits - (parity ? 1 : 0),
          parity ? ((cr1_ & kPs) ? Parity::kOdd : Parity::kEven) : Parity::kNone,
          kStopHalfBits[(cr2_ >> kStopShift) & 0x3u]};
}

std::uint64_t Usart::LineCharPs() const { return line.baud <= 0 ? kNever : line.CharPs(); }

namespace {
// 8 data bits, no parity, at the same rate: the character crosses as it is.
bool PassesAsItIs(const LineFormat& from, const LineFormat& to) {
  return from.parity == Parity::kNone && from.data_bits == 8 && from.Matches(to);
}
}  // namespace

bool Usart::Enabled() const { return (cr1_ & kUe) != 0; }
bool Usart::TxEnabled() const { return Enabled() && (cr1_ & kTe) && CharPs() != kNever; }

std::uint32_t Usart::IsrValue() const {
  std::uint32_t v = status_ | (tdr_full_ ? 0u : kTxe);
  if (Enabled() && (cr1_ & kTe)) v |= kTeAck;
  if (Enabled() && (cr1_ & kRe)) v |= kReAck;
  return v;
}

void Usart::Receive(const LineByte& b) {
  if (!Enabled() || !(cr1_ & kRe) || CharPs() == kNever) return;  // nobody samples the line
  const LineFormat own = Format();
  std::uint16_t data = b.value;
  bool fe = b.framing_error, pe = b.parity_error;
  if (b.brk || !PassesAsItIs(line, own)) {
    const double start = static_cast<double>(b.at_ps) - static_cast<double>(LineCharPs());
    const Sampled s = Resample(b.value, b.brk, line, own, std::max(0.0, rx_busy_until_ps_ - start));
    if (!s.started) return;  // its start bit fell where the receiver was still busy
    rx_busy_until_ps_ = start + s.end_ps;
    data = s.value;
    fe = fe || s.framing_error;
    pe = pe || s.parity_error;
  }
  receive_errors_.framing += fe ? 1 : 0;
  receive_errors_.parity += pe ? 1 : 0;
  if (!(cr3_ & kOvrDis)) {
    // A byte that finds RXNE set is lost and sets ORE; RDR keeps the unread one. While ORE is set
    // no further byte reaches RDR, even after RDR has been read, until ICR.ORECF clears it.
    if (status_ & kOre) return;
    if (status_ & kRxne) {
      status_ |= kOre;
      return;
    }
  }
  // With overrun detection off (CR3.OVRDIS) the newest byte replaces an unread one.
  rdr_ = data;
  status_ |= kRxne | (fe ? kFe : 0u) | (pe ? kPe : 0u);
}

void Usart::StartIdleFrame(std::uint64_t start_ps) {
  shifting_ = true;
  shifting_data_ = false;
  shift_end_ps_ = AddSat(start_ps, CharPs());
}

void Usart::LoadShifter(std::uint64_t start_ps) {
  shift_value_ = tdr_;
  tdr_full_ = false;
  shifting_ = true;
  shifting_data_ = true;
  shift_end_ps_ = AddSat(start_ps, CharPs());
}

void Usart::SendToHost(std::uint64_t end_ps) {
  const LineFormat own = Format();
  if (PassesAsItIs(own, line)) return Emit({static_cast<std::uint8_t>(shift_value_), end_ps});
  const double start = static_cast<double>(end_ps) - static_cast<double>(CharPs());
  const Sampled s = Resample(shift_value_, false, own, line, std::max(0.0, host_busy_until_ps_ - start));
  if (!s.started) return;
  host_busy_until_ps_ = start + s.end_ps;
  // The host's terminal hands over the data bits; its parity bit is checked, not passed on.
  const auto data_mask = static_cast<std::uint16_t>((1u << line.data_bits) - 1);
  Emit({static_cast<std::uint8_t>(s.value & data_mask), end_ps, s.framing_error, s.parity_error});
}

void Usart::Emit(const LineByte& byte) {
  if (on_transmit) on_transmit(byte);
  else tx_line_.push_back(byte);
}

void Usart::AdvanceTo(std::uint64_t now) {
  while (!rx_line_.empty() && rx_line_.front().at_ps <= now) {
    const LineByte b = rx_line_.front();
    rx_line_.pop_front();
    if (lose_next_ > 0) lose_next_--;
    else Receive(b);
  }
  while (shifting_ && shift_end_ps_ <= now) {
    const std::uint64_t end = shift_end_ps_;
    const bool was_data = shifting_data_;
    shifting_ = false;
    if (was_data) {
      if (lose_next_ > 0) lose_next_--;
      else SendToHost(end);
    }
    if (tdr_full_ && TxEnabled()) LoadShifter(end);
    else if (was_data && !tdr_full_) status_ |= kTc;  // TC also needs TXE: a byte left waiting keeps it clear
  }
}

void Usart::ClearStatus() {
  // UE cleared: the flags return to their reset values and what was under way is dropped.
  status_ = kTc;
  tdr_full_ = false;
  shifting_ = false;
}

void Usart::UpdateIrq() {
  if (!Enabled() || !raise_irq_) return;
  const std::uint32_t isr = IsrValue();
  const bool level = ((cr1_ & kRxneIe) && (isr & (kRxne | kOre))) || ((cr1_ & kTxeIe) && (isr & kTxe)) ||
                     ((cr1_ & kTcIe) && (isr & kTc)) || ((cr1_ & kPeIe) && (isr & kPe)) ||
                     ((cr3_ & kEie) && (isr & (kFe | kNf | kOre)));
  if (level) raise_irq_();
}

void Usart::Sync() {
  AdvanceTo(clock_->NowPs());
  UpdateIrq();
}

std::uint32_t Usart::Peek(std::uint32_t offset, unsigned size) {
  AdvanceTo(clock_->NowPs());
  std::uint32_t v = 0;
  switch (offset & ~3u) {
    case kCr1: v = cr1_; break;
    case kCr2: v = cr2_; break;
    case kCr3: v = cr3_; break;
    case kBrr: v = brr_; break;
    case kGtpr: v = gtpr_; break;
    case kRtor: v = rtor_; break;
    case kIsr: v = IsrValue(); break;
    case kRdr: v = rdr_; break;
    case kTdr: v = tdr_; break;
    default: break;  // RQR and ICR read as 0
  }
  return NarrowRead(v, offset, size);
}

std::uint32_t Usart::Read(std::uint32_t offset, unsigned size) {
  const std::uint32_t v = Peek(offset, size);
  if ((offset & ~3u) == kRdr) status_ &= ~kRxne;
  UpdateIrq();
  return v;
}

void Usart::Write(std::uint32_t offset, std::uint32_t value, unsigned size) {
  const std::uint64_t now = clock_->NowPs();
  AdvanceTo(now);
  const bool on = Enabled();
  auto frozen = [&](std::uint32_t old, std::uint32_t mask, std::uint32_t locked) {
    const std::uint32_t next = WidenWrite(old, offset, value, size) & mask;
    return on ? (next & ~locked) | (old & locked) : next;
  };
  switch (offset & ~3u) {
    case kCr1: {
      const bool was_tx = TxEnabled();
      cr1_ = frozen(cr1_, kCr1Mask, kCr1Locked);
      if (on && !Enabled()) ClearStatus();
      // A transmitter that comes on first sends an idle frame.
      if (!was_tx && TxEnabled() && !shifting_) StartIdleFrame(now);
      break;
    }
    case kCr2: cr2_ = frozen(cr2_, kCr2Mask, kCr2Mask); break;
    case kCr3: cr3_ = frozen(cr3_, kCr3Mask, kCr3Locked); break;
    case kBrr: brr_ = frozen(brr_, 0xFFFFu, 0xFFFFu); break;
    case kGtpr: gtpr_ = WidenWrite(gtpr_, offset, value, size) & 0xFFFFu; break;
    case kRtor: rtor_ = WidenWrite(rtor_, offset, value, size); break;
    case kRqr:
      if (WidenWrite(0, offset, value, size) & kRxFrq) status_ &= ~kRxne;
      break;
    case kIcr: status_ &= ~(WidenWrite(0, offset, value, size) & kClearable); break;
    case kTdr:
      if (!on) break;  // the stopped USART takes no data
      tdr_ = static_cast<std::uint16_t>(WidenWrite(tdr_, offset, value, size) & 0x1FFu);
      tdr_full_ = true;
      status_ &= ~kTc;
      if (TxEnabled() && !shifting_) LoadShifter(now);
      break;
    default: break;
  }
  UpdateIrq();
}

void Usart::HostSendAt(std::uint64_t at_ps, std::uint8_t value) {
  const LineByte b{value, at_ps};
  rx_line_.insert(std::upper_bound(rx_line_.begin(), rx_line_.end(), b,
                                   [](const LineByte& x, const LineByte& y) { return x.at_ps < y.at_ps; }),
                  b);
}

std::uint64_t Usart::HostLineFreeAtPs() const {
  const std::uint64_t now = clock_->NowPs();
  return rx_line_.empty() ? now : std::max(now, rx_line_.back().at_ps);
}

void Usart::HostSend(std::span<const std::uint8_t> bytes) {
  std::uint64_t at = HostLineFreeAtPs();
  for (const std::uint8_t b : bytes) {
    at = AddSat(at, LineCharPs());
    rx_line_.push_back({b, at});
  }
}

void Usart::HostSendBreak() {
  LineByte b{0, AddSat(HostLineFreeAtPs(), LineCharPs())};
  b.brk = true;
  rx_line_.push_back(b);
}

std::vector<Usart::LineByte> Usart::TakeTransmitted() {
  Sync();
  std::vector<LineByte> out;
  out.swap(tx_line_);
  return out;
}

bool Usart::TransmitterIdle() {
  Sync();
  return !tdr_full_ && !shifting_;
}

std::uint64_t Usart::NextEventPs() const {
  const std::uint64_t rx = rx_line_.empty() ? kNever : rx_line_.front().at_ps;
  return std::min(rx, shifting_ ? shift_end_ps_ : kNever);
}

}  // namespace chip
