// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
#include "Chip/can.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "Chip/rcc.h"

namespace chip {

namespace {
// Stands for "not scheduled". As the largest value it drops out of every std::min over due times,
// and RunUntil stops when it is all that is left.
constexpr std::uint64_t kNever = std::numeric_limits<std::uint64_t>::max();

constexpr std::uint32_t kInrq = 1u << 0, kSleep = 1u << 1, kTxfp = 1u << 2, kRflm = 1u << 3, kNart = 1u << 4,
                        kAwum = 1u << 5, kAbom = 1u << 6, kTtcm = 1u << 7, kResetBit = 1u << 15, kDbf = 1u << 16;
// The reset request bit is not among the writable bits: Write acts on it and never stores it.
// After a reset SLEEP is set, so the controller starts asleep.
constexpr std::uint32_t kMcrWritable = 0xFFu | kDbf, kMcrResetValue = kDbf | kSleep;
constexpr std::uint32_t kInak = 1u << 0, kSlak = 1u << 1, kErri = 1u << 2, kWkui = 1u << 3, kSlaki = 1u << 4,
                        kTxm = 1u << 8, kRxm = 1u << 9, kSamp = 1u << 10, kRx = 1u << 11;
// Per mailbox, shifted by 8 * box.
constexpr std::uint32_t kRqcp = 1u << 0, kTxok = 1u << 1, kAlst = 1u << 2, kTerr = 1u << 3, kAbrq = 1u << 7;
constexpr std::uint32_t kCodeShift = 24, kTmeShift = 26, kLowShift = 29;
constexpr std::uint32_t kFull = 1u << 3, kFovr = 1u << 4, kRfom = 1u << 5;
constexpr std::uint32_t kTmeie = 1u << 0, kEwgie = 1u << 8, kEpvie = 1u << 9, kBofie = 1u << 10, kLecie = 1u << 11,
                        kErrie = 1u << 15, kWkuie = 1u << 16, kSlkie = 1u << 17, kIerMask = 0x00038F7Fu;
// The interrupt enables of FIFO 1 sit three bits above those of FIFO 0: FmpIe(0) is bit 1,
// FmpIe(1) is bit 4.
constexpr std::uint32_t FmpIe(unsigned fifo) { return 1u << (1 + 3 * fifo); }
constexpr std::uint32_t FullIe(unsigned fifo) { return 1u << (2 + 3 * fifo); }
constexpr std::uint32_t OvrIe(unsigned fifo) { return 1u << (3 + 3 * fifo); }
constexpr std::uint32_t kEwgf = 1u << 0, kEpvf = 1u << 1, kBoff = 1u << 2;
// Last error codes: a receiver that meets another node's error flag sees six equal bits (a stuff
// error); a sender whose recessive bit reads back dominant has a bit recessive error.
constexpr std::uint32_t kLecStuff = 1, kLecAck = 3, kLecBitRecessive = 4;
constexpr std::uint32_t kBtrMask = 0xC37F03FFu, kBtrResetValue = 0x01230000u;
constexpr std::uint32_t kTxrq = 1u << 0, kRtr = 1u << 1, kIde = 1u << 2;
// Software may not write the upper half, where StartOwnFrame puts the time stamp.
constexpr std::uint32_t kTdtrWritable = 0x0000010Fu;
// FINIT is set after a reset, so Receive drops every frame until software has cleared it.
constexpr std::uint32_t kFinit = 1u << 0, kFmrResetValue = 0x2A1C0E01u;
constexpr std::uint32_t kBankMask = (1u << BxCan::kFilterBanks) - 1u;
constexpr std::uint32_t kMailboxEnd = BxCan::kTi0r + 0x10 * BxCan::kMailboxes;
constexpr std::uint32_t kFilterEnd = BxCan::kF0r1 + 8 * BxCan::kFilterBanks;

// Error counters: warning level, error-passive level, bus-off beyond 255; after a good frame an
// error-passive receiver's count comes back to 119 to 127.
constexpr unsigned kWarning = 96, kPassive = 128, kBusOff = 256, kPassiveAfterReception = 119;
// Leaving bus-off takes 128 runs of 11 recessive bits.
constexpr unsigned kRecoveryRuns = 128, kRecessiveRunBits = 11;
// After the ACK slot: ACK delimiter and end of frame; an error frame: flag and delimiter; then the
// intermission, and for an error-passive sender the suspend-transmission field.
constexpr unsigned kAfterAckBits = 8, kErrorFlagBits = 6, kErrorDelimiterBits = 8, kIntermissionBits = 3,
                   kSuspendBits = 8, kIdleToJoinBits = 11;

// Lengths in bit times, stuff bits included.
struct FrameBits {
  unsigned through_ack;  // start of frame up to and including the ACK slot
  unsigned total;        // up to the end of the end-of-frame field
};

// StuffedBitCount ends with the CRC, so the CRC delimiter and ACK slot are added here. A standard
// data frame without data and without stuff bits has 34 bits up to the CRC: 36 through the ACK
// slot, 44 in total.
FrameBits CountBits(const CanFrame& f) {
  const unsigned through_ack = StuffedBitCount(f) + 2;  // CRC delimiter, ACK slot
  return {through_ack, through_ack + kAfterAckBits};
}

// What of the frame exists on the wire: the identifier's 11 or 29 bits, the 4-bit code, and no
// bytes beyond the data length.
CanFrame OnWire(CanFrame f) {
  f.id &= f.extended ? CanFrame::kMaxExtId : CanFrame::kMaxStdId;
  f.dlc &= 0xFu;
  std::fill(f.data.begin() + f.DataBytes(), f.data.end(), std::uint8_t{0});
  return f;
}

// Arbitration field as it goes out, left-aligned: the lower value wins the bus.
std::uint32_t ArbitrationKey(const CanFrame& f) {
  // The 11 identifier bits land in bits 31 to 21, RTR in bit 20 and the dominant IDE in bit 19.
  // Standard identifier 0x123 gives 0x24600000 as a data frame and 0x24700000 as a remote frame.
  if (!f.extended) return (f.id << 21) | (std::uint32_t{f.remote} << 20);
  // The recessive SRR and IDE bits make an extended frame lose to a standard one with the same
  // first 11 bits: base 0x123 gives at least 0x24780000, above both standard keys.
  return ((f.id >> 18) << 21) | (1u << 20) | (1u << 19) | ((f.id & 0x3FFFFu) << 1) | std::uint32_t{f.remote};
}

// The frame's identifier as the filter registers lay it out.
std::uint32_t FilterWord32(const CanFrame& f) {
  // PeekFifoReg also returns this word as the receive identifier register, so a change here alters
  // what software reads as well as what the filters match.
  const std::uint32_t rtr = f.remote ? kRtr : 0u;
  return f.extended ? (f.id << 3) | kIde | rtr : (f.id << 21) | rtr;
}
std::uint32_t FilterWord16(const CanFrame& f) {
  const std::uint32_t rtr = f.remote ? 1u << 4 : 0u;
  if (!f.extended) return (f.id << 5) | rtr;
  // Only the top 14 of the 29 identifier bits fit: a 16-bit filter cannot tell apart extended
  // identifiers that differ in their low 15 bits.
  return ((f.id >> 18) << 5) | rtr | (1u << 3) | ((f.id >> 15) & 0x7u);
}
}  // namespace

// The clock and the RCC are kept as pointers and must outlive this object. An empty raise_irq is
// allowed; UpdateIrq then does nothing.
BxCan::BxCan(Clock& clock, Rcc& rcc, std::function<void()> raise_irq)
    : clock_(&clock), rcc_(&rcc), raise_irq_(std::move(raise_irq)) {
  Reset();
}

// Also serves the software reset through MCR, so it leaves the filter registers and banks alone;
// Reset clears those itself.
void BxCan::ResetController() {
  mcr_ = kMcrResetValue;
  msr_flags_ = tsr_ = ier_ = lec_ = 0;
  btr_ = kBtrResetValue;
  tec_ = rec_ = 0;
  bus_off_ = recovering_ = false;
  mailbox_ = {};
  fifo_ = {};
  mode_ = Mode::kSleep;
  change_.reset();
  own_not_before_ps_ = 0;
  if (on_bus_ && on_bus_->own) on_bus_.reset();  // its sender is gone mid-frame
  // A frame of the other node runs on to its end, but the controller no longer takes part and will
  // not store it.
  if (on_bus_) on_bus_->involved = false;
}

// The frame on the bus goes first, whoever sends it. All time marks then start at the present, so
// no event can fall before the reset. The other node's queued frames are kept.
void BxCan::Reset() {
  on_bus_.reset();
  ResetController();
  fmr_ = kFmrResetValue;
  fm1r_ = fs1r_ = ffa1r_ = fa1r_ = 0;
  bank_ = {};
  processed_ps_ = bus_free_ps_ = recessive_since_ps_ = clock_->NowPs();
}

std::uint64_t BxCan::BitPs() const {
  const std::uint64_t brp = (btr_ & 0x3FFu) + 1u;
  // The fields hold each length minus one, and the synchronisation quantum comes on top, hence 3.
  // At 8 MHz with prescaler field 0, TS1 field 12 and TS2 field 1, a bit has 16 quanta and lasts
  // 2,000,000 ps, which is 500 kbit/s.
  const std::uint64_t quanta = 3u + ((btr_ >> 16) & 0xFu) + ((btr_ >> 20) & 0x7u);
  const std::uint64_t pclk = rcc_->PclkHz();
  // Adding half the divisor rounds to the nearest picosecond. The largest product, 1024 * 25 *
  // 10^12, is far inside 64 bits.
  return (brp * quanta * 1'000'000'000'000ull + pclk / 2) / pclk;
}

// Zero means that no bit rate is set. Both callers that judge the timing turn it into "cannot
// follow", so StartHostFrame never gets a zero bit time.
std::uint64_t BxCan::HostBitPs() const {
  return bus_bitrate == 0 ? 0 : (1'000'000'000'000ull + bus_bitrate / 2) / bus_bitrate;
}

CanBitTiming BxCan::Timing() const {
  const unsigned ts1 = (btr_ >> 16) & 0xFu, ts2 = (btr_ >> 20) & 0x7u, sjw = (btr_ >> 24) & 0x3u;
  const std::uint64_t brp = (btr_ & 0x3FFu) + 1u, pclk = rcc_->PclkHz();
  // The sample point counts the synchronisation quantum and TS1: a TS1 field of 12 samples at
  // quantum 14.
  return {.quanta = 3u + ts1 + ts2,
          .sample = 2u + ts1,
          .jump_width = sjw + 1u,
          .quantum_ps = (brp * 1'000'000'000'000ull + pclk / 2) / pclk};
}

namespace {
// The bits a receiver samples before it acknowledges: start of frame to the CRC delimiter.
std::vector<bool> SampledBits(const CanFrame& f) {
  std::vector<bool> bits = StuffedBits(f);
  bits.push_back(true);
  return bits;
}
}  // namespace

// Judges the other node's bits with this controller's timing; OtherNodeFollows does it the other
// way round. StartFrame needs the first to put a queued frame on the bus, StartOwnFrame the second
// to get an acknowledgement.
bool BxCan::ControllerFollows(const CanFrame& frame) const {
  const std::uint64_t bit = HostBitPs();
  return bit != 0 && SamplesEveryBit(SampledBits(frame), bit, Timing());
}

bool BxCan::OtherNodeFollows(const CanFrame& frame) const {
  const std::uint64_t bit = HostBitPs();
  if (bit == 0 || bus_quanta == 0) return false;
  // The other node's quantum is derived from its bit time, so its quanta always add up to about
  // one bit at bus_bitrate. The check above also keeps bus_quanta from dividing by zero.
  const CanBitTiming other{.quanta = bus_quanta,
                           .sample = bus_sample_quanta,
                           .jump_width = bus_jump_width,
                           .quantum_ps = (bit + bus_quanta / 2) / bus_quanta};
  return SamplesEveryBit(SampledBits(frame), BitPs(), other);
}

// --- Modes ---

BxCan::Mode BxCan::WantedMode() const {
  const bool inrq = mcr_ & kInrq, sleep = mcr_ & kSleep;
  if (inrq && !sleep) return Mode::kInit;
  if (!inrq && sleep) return Mode::kSleep;
  if (!inrq) return Mode::kNormal;
  // Both requested: a running controller goes to initialisation, a sleeping one stays asleep.
  return mode_ == Mode::kSleep ? Mode::kSleep : Mode::kInit;
}

// Asking for the current mode cancels a change under way. Repeating a request keeps its first time
// stamp, so software that writes MCR again while it waits does not put off the acknowledgement.
void BxCan::RequestModeFromMcr() {
  const Mode wanted = WantedMode();
  if (wanted == mode_) {
    change_.reset();
  } else if (!change_ || change_->target != wanted) {
    change_ = ModeChange{wanted, processed_ps_};
  }
}

// Computed afresh on every call, because a frame or a switch of the transceiver can move the
// moment or suspend it.
std::uint64_t BxCan::ModeChangeDuePs() const {
  if (!change_) return kNever;
  if (change_->target == Mode::kNormal) {
    // Joining the bus takes 11 recessive bits in a row.
    if (on_bus_ || !transceiver_on_) return kNever;
    // The wait runs from the later of the request and the last dominant bit. At 500 kbit/s it is
    // 11 * 2 us = 22 us.
    return std::max(change_->since_ps, recessive_since_ps_) + kIdleToJoinBits * BitPs();
  }
  // A frame the controller takes part in is finished first.
  if (on_bus_ && on_bus_->involved) return kNever;
  return change_->since_ps + mode_change_ps;
}

// --- The bus ---

bool BxCan::Pending(unsigned box) const { return (mailbox_[box].tir & kTxrq) != 0; }

CanFrame BxCan::MailboxFrame(unsigned box) const {
  const Mailbox& m = mailbox_[box];
  CanFrame f;
  f.extended = (m.tir & kIde) != 0;
  // A standard identifier occupies the top 11 bits of TIR, an extended one the 29 bits above IDE,
  // RTR and TXRQ.
  f.id = f.extended ? (m.tir >> 3) & CanFrame::kMaxExtId : m.tir >> 21;
  f.remote = (m.tir & kRtr) != 0;
  f.dlc = static_cast<std::uint8_t>(m.tdtr & 0xFu);
  for (unsigned i = 0; i < 4; i++) {
    f.data[i] = static_cast<std::uint8_t>(m.tdlr >> (8 * i));
    f.data[4 + i] = static_cast<std::uint8_t>(m.tdhr >> (8 * i));
  }
  return f;
}

// The pending mailbox that goes first among those requested by by_ps: the lowest identifier, or the
// oldest request when TXFP is set; equal identifiers go by mailbox number.
std::optional<unsigned> BxCan::NextMailbox(std::uint64_t by_ps) const {
  std::optional<unsigned> best;
  for (unsigned box = 0; box < kMailboxes; box++) {
    // RunUntil may be catching up on past time: a request made after by_ps must not take part in
    // an arbitration that came before it.
    if (!Pending(box) || mailbox_[box].requested_ps > by_ps) continue;
    if (!best) {
      best = box;
      continue;
    }
    const bool first = (mcr_ & kTxfp) ? mailbox_[box].order < mailbox_[*best].order
                                      : ArbitrationKey(MailboxFrame(box)) < ArbitrationKey(MailboxFrame(*best));
    // The comparison is strict, so with equal keys the lower mailbox number stays chosen.
    if (first) best = box;
  }
  return best;
}

std::uint64_t BxCan::HostReadyPs() const {
  // Only the front counts, because InjectFrameAt keeps the queue sorted by time.
  return host_queue_.empty() ? kNever : std::max(host_queue_.front().at_ps, bus_free_ps_);
}

std::uint64_t BxCan::OwnReadyPs() const {
  // A pending mode change holds back new frames too, so a request for initialisation or sleep is
  // not delayed by more of the controller's own traffic.
  if (mode_ != Mode::kNormal || change_ || bus_off_ || !transceiver_on_) return kNever;
  std::uint64_t first = kNever;
  for (unsigned box = 0; box < kMailboxes; box++)
    if (Pending(box)) first = std::min(first, mailbox_[box].requested_ps);
  if (first == kNever) return kNever;
  // The last two bounds are the suspend time of an error-passive sender and the 11 recessive bits
  // to be seen after the transceiver was switched on.
  return std::max({first, bus_free_ps_, own_not_before_ps_, idle_seen_ps_});
}

std::uint32_t BxCan::TimeStamp(std::uint64_t ps) const {
  // Counts bit times since the controller joined the bus and wraps at 16 bits: at 500 kbit/s after
  // 65536 * 2 us, about 131 ms.
  return static_cast<std::uint32_t>(((ps - joined_ps_) / BitPs()) & 0xFFFFu);
}

// Replays, in order, what has fallen due since the last call. Each event can create, move or
// cancel others, so all due times are worked out again on every turn.
void BxCan::RunUntil(std::uint64_t now) {
  for (;;) {
    const std::uint64_t end = on_bus_ ? on_bus_->end_ps : kNever;
    const std::uint64_t change = ModeChangeDuePs();
    const std::uint64_t recovery = RecoveryDuePs();
    std::uint64_t next = NextEventPs();
    if (next == kNever) break;
    // A due time can lie before the point already reached, for instance when the bus has long been
    // free. It is then handled now; model time never runs backwards.
    next = std::max(next, processed_ps_);
    if (next > now) break;
    processed_ps_ = next;
    // At equal times the end of a frame comes first, then the mode change, then the end of bus-off
    // and last a new frame. The later steps thus see a free bus and the current mode.
    if (on_bus_ && next >= end) {
      EndFrame();
    } else if (change_ && next >= change) {
      const Mode from = mode_;
      mode_ = change_->target;
      change_.reset();
      if (mode_ == Mode::kNormal) {
        joined_ps_ = next;
        if (bus_off_) StartRecovery(next);  // entering and leaving initialisation asks for it
        if (on_bus_join) on_bus_join(btr_);
      }
      // SLAKI is latched only if its interrupt is enabled at the moment sleep is entered; leaving
      // sleep clears it again.
      if (mode_ == Mode::kSleep && (ier_ & kSlkie)) msr_flags_ |= kSlaki;
      if (from == Mode::kSleep) msr_flags_ &= ~kSlaki;
    } else if (next >= recovery) {
      bus_off_ = recovering_ = false;
      tec_ = rec_ = 0;
      if (on_bus_off) on_bus_off(false);
    } else {
      StartFrame(next);
    }
  }
  // Time advances even without an event, so a request or injected frame that follows is stamped
  // with the present.
  processed_ps_ = std::max(processed_ps_, now);
}

// A frame ends, a mode change is acknowledged or a frame starts.
std::uint64_t BxCan::NextEventPs() const {
  const std::uint64_t end = on_bus_ ? on_bus_->end_ps : kNever;
  // A new frame cannot start while another is on the bus, whatever is waiting.
  const std::uint64_t start = on_bus_ ? kNever : std::min(HostReadyPs(), OwnReadyPs());
  return std::min({end, ModeChangeDuePs(), RecoveryDuePs(), start});
}

// --- The transceiver ---

void BxCan::SetTransceiverOn(bool on) {
  // Everything due before the switch must still happen with the old transceiver state.
  Sync();
  if (on == transceiver_on_) return;
  const std::uint64_t now = processed_ps_;
  transceiver_on_ = on;
  if (on) {
    recessive_since_ps_ = std::max(recessive_since_ps_, now);
    idle_seen_ps_ = now + kIdleToJoinBits * BitPs();
    runs_from_ps_ = now;
    UpdateIrq();
    return;
  }
  // RecoveryDuePs stands still while the transceiver is off, so the complete runs of recessive
  // bits seen so far are banked here. A partial run is lost.
  if (recovering_ && mode_ == Mode::kNormal && !on_bus_)
    recessive_runs_ += (now - runs_from_ps_) / (kRecessiveRunBits * BitPs());
  if (mode_ != Mode::kNormal || bus_off_) return;
  if (on_bus_ && on_bus_->own) {
    // A copy, since the mailbox and bit time are still needed after the bus has been cleared.
    const OnBus b = *on_bus_;
    on_bus_.reset();
    bus_free_ps_ = now + (kErrorFlagBits + kErrorDelimiterBits + kIntermissionBits) * b.bit_ps;
    recessive_since_ps_ = bus_free_ps_;
    const std::uint32_t shift = 8 * b.mailbox;
    tsr_ = (tsr_ & ~((kTxok | kAlst) << shift)) | (kTerr << shift);
    // With no automatic retransmission, or with an abort requested, the request ends here.
    // Otherwise it stays pending through bus-off.
    if ((mcr_ & kNart) || (tsr_ & (kAbrq << shift))) CompleteMailbox(b.mailbox, kTerr);
    lec_ = kLecBitRecessive;
    // The counter jumps straight to the bus-off limit instead of stepping there through repeated
    // failed attempts.
    tec_ = kBusOff;
    EnterBusOff();
  } else {
    if (on_bus_ && on_bus_->involved) {
      // The frame goes on without the controller, and without its acknowledgement unless given.
      OnBus& b = *on_bus_;
      b.involved = false;
      // Before recessive_from_ps, which for a good frame is the end of the ACK slot, the
      // acknowledgement is not complete. The sender then misses it and the frame ends with an
      // error frame; later than that the frame stands.
      if (b.acked && now < b.recessive_from_ps) {
        b.acked = false;
        EndWithErrorFrame(b, static_cast<unsigned>((b.recessive_from_ps - b.start_ps) / b.bit_ps));
      }
    }
    // What it takes for a start of frame meets a stuff error, and the dominant bits after its error
    // flag count 8 each: error passive.
    lec_ = kLecStuff;
    rec_ = std::max(rec_, kPassive);
  }
  RaiseErrorInterrupt();
  UpdateIrq();
}

// --- Bus-off ---

void BxCan::EnterBusOff() {
  bus_off_ = true;
  spoil_own_ = false;
  recovering_ = false;
  if (mcr_ & kAbom) StartRecovery(bus_free_ps_);
  if (on_bus_off) on_bus_off(true);
}

void BxCan::StartRecovery(std::uint64_t t) {
  recovering_ = true;
  recessive_runs_ = 0;
  runs_from_ps_ = t;
}

// Only a controller in normal mode watches the bus; a frame on it ends the run of recessive bits.
std::uint64_t BxCan::RecoveryDuePs() const {
  if (!recovering_ || on_bus_ || mode_ != Mode::kNormal || change_ || !transceiver_on_) return kNever;
  // The test keeps the unsigned subtraction from wrapping once enough runs are counted. With none
  // counted, 128 * 11 = 1408 bits are left, 2.816 ms at 500 kbit/s.
  const unsigned left = recessive_runs_ >= kRecoveryRuns ? 0 : kRecoveryRuns - recessive_runs_;
  return runs_from_ps_ + std::uint64_t{left} * kRecessiveRunBits * BitPs();
}

// "at" counts bits from the start of frame to the error flag. With 36, the bus is recessive again
// from bit 42 and the error frame ends at bit 50.
void BxCan::EndWithErrorFrame(OnBus& b, unsigned at) {
  b.recessive_from_ps = b.start_ps + (at + kErrorFlagBits) * b.bit_ps;
  b.end_ps = b.recessive_from_ps + kErrorDelimiterBits * b.bit_ps;
}

// Settles who gets the bus at time t: the other node, the controller or, when both are ready, the
// lower arbitration key.
void BxCan::StartFrame(std::uint64_t t) {
  const bool host = HostReadyPs() <= t;
  if (host && !ControllerFollows(OnWire(host_queue_.front().frame))) {
    host_queue_.pop_front();  // nobody on the bus at the sender's rate
    return;
  }
  const std::optional<unsigned> box = OwnReadyPs() <= t ? NextMailbox(t) : std::nullopt;
  if (!host) {
    if (box) StartOwnFrame(t, *box);
    return;
  }
  // Equal arbitration fields go to the other node: the controller then reads its own identifier back.
  if (box && ArbitrationKey(MailboxFrame(*box)) < ArbitrationKey(host_queue_.front().frame)) {
    StartOwnFrame(t, *box);
    return;
  }
  // The loser is marked as having lost arbitration, but its request stays pending and competes
  // again when the bus is free, unless NART allows one attempt only.
  if (box) {
    const std::uint32_t shift = 8 * *box;
    tsr_ = (tsr_ & ~((kTxok | kTerr) << shift)) | (kAlst << shift);
    if (mcr_ & kNart) CompleteMailbox(*box, kAlst);
  }
  StartHostFrame(t);
}

void BxCan::StartHostFrame(std::uint64_t t) {
  const CanFrame frame = OnWire(host_queue_.front().frame);
  host_queue_.pop_front();
  // Any frame of the other node sets the wake-up flag, but only AWUM also clears SLEEP. The mode
  // itself changes later in RunUntil, so the waking frame is not received.
  if (mode_ == Mode::kSleep) {
    msr_flags_ |= kWkui;
    if (mcr_ & kAwum) {
      mcr_ &= ~kSleep;
      RequestModeFromMcr();
    }
  }
  // The complete recessive runs before this frame count towards recovery; the run it interrupts
  // does not.
  if (recovering_ && mode_ == Mode::kNormal && transceiver_on_)
    recessive_runs_ += (t - runs_from_ps_) / (kRecessiveRunBits * BitPs());
  const bool involved = mode_ == Mode::kNormal && !bus_off_ && transceiver_on_ && t >= idle_seen_ps_;
  const bool corrupted = corrupt_next_ > 0;
  if (corrupted) corrupt_next_--;
  const FrameBits bits = CountBits(frame);
  const std::uint64_t bit = HostBitPs();
  OnBus b{.own = false,
          .mailbox = 0,
          .frame = frame,
          .involved = involved,
          .acked = involved && !corrupted,
          .corrupted = corrupted,
          .start_ps = t,
          .recessive_from_ps = 0,
          .end_ps = t + bits.total * bit,
          .bit_ps = bit};
  // A corrupted frame is broken off halfway to its ACK slot and EndFrame queues it again. One that
  // merely went unacknowledged is dropped after its error frame.
  if (corrupted) EndWithErrorFrame(b, bits.through_ack / 2);
  else if (!involved) EndWithErrorFrame(b, bits.through_ack);  // nobody acknowledges it
  else b.recessive_from_ps = t + bits.through_ack * bit;
  on_bus_ = b;
}

void BxCan::StartOwnFrame(std::uint64_t t, unsigned box) {
  if (mcr_ & kTtcm) mailbox_[box].tdtr = (mailbox_[box].tdtr & 0xFFFFu) | (TimeStamp(t) << 16);
  const CanFrame frame = OnWire(MailboxFrame(box));
  // corrupt_next_ is used up by one frame of either sender, whereas spoil_own_ spoils every own
  // frame until EnterBusOff clears it.
  const bool corrupted = corrupt_next_ > 0 || spoil_own_;
  if (corrupt_next_ > 0) corrupt_next_--;
  const bool acked = !corrupted && bus_acknowledges && OtherNodeFollows(frame);
  const FrameBits bits = CountBits(frame);
  const std::uint64_t bit = BitPs();
  OnBus b{.own = true,
          .mailbox = box,
          .frame = frame,
          .involved = true,
          .acked = acked,
          .corrupted = corrupted,
          .start_ps = t,
          .recessive_from_ps = t + bits.through_ack * bit,
          .end_ps = t + bits.total * bit,
          .bit_ps = bit};
  if (corrupted) EndWithErrorFrame(b, bits.through_ack / 2);
  else if (!acked) EndWithErrorFrame(b, bits.through_ack);
  on_bus_ = b;
}

// Overwrites the mailbox's whole status byte, an abort request included, so no result of an
// earlier attempt remains. For mailbox 1 and kTxok, bits 8 and 9 are set. Clearing TXRQ makes the
// mailbox empty and writable again.
void BxCan::CompleteMailbox(unsigned box, std::uint32_t result_bits) {
  const std::uint32_t shift = 8 * box;
  tsr_ = (tsr_ & ~(0xFFu << shift)) | ((kRqcp | result_bits) << shift);
  mailbox_[box].tir &= ~kTxrq;
}

void BxCan::EndFrame() {
  // The frame is copied and taken off the bus first, so that everything below, callbacks included,
  // finds the bus without it.
  const OnBus b = *on_bus_;
  on_bus_.reset();
  bus_free_ps_ = b.end_ps + kIntermissionBits * b.bit_ps;
  recessive_since_ps_ = b.recessive_from_ps;
  if (recovering_ && mode_ == Mode::kNormal && transceiver_on_) {
    recessive_runs_++;  // the frame's tail: delimiter, end of frame (or error delimiter) and intermission
    runs_from_ps_ = bus_free_ps_;
  }
  if (!b.own) {
    if (b.corrupted) host_queue_.push_front({b.frame, b.start_ps});  // its sender tries again
    if (!b.involved) return;
    if (b.corrupted) {
      lec_ = kLecStuff;
      rec_ = std::min(rec_ + 1, 255u);
      RaiseErrorInterrupt();
      return;
    }
    lec_ = 0;
    // A good frame takes one off the receive error count, which never goes below 0. From the
    // error-passive range it drops straight to 119.
    rec_ = rec_ >= kPassive ? kPassiveAfterReception : rec_ > 0 ? rec_ - 1 : 0;
    Receive(b.frame, b.start_ps);
    return;
  }
  const std::uint32_t shift = 8 * b.mailbox;
  if (b.acked) {
    // Success takes one off and failure adds 8, so a sender needs more than eight good frames for
    // every bad one to bring its count down.
    if (tec_ > 0) tec_--;
    lec_ = 0;
    CompleteMailbox(b.mailbox, kTxok);
    const TimedCanFrame sent{b.frame, b.start_ps, b.end_ps};
    if (on_frame_sent) on_frame_sent(sent);
    else sent_.push_back(sent);
    return;
  }
  // A bit error counts 8. So does an acknowledgement error, except for an error-passive sender:
  // a lone node stays error passive instead of going bus-off.
  lec_ = b.corrupted ? kLecBitRecessive : kLecAck;
  // From 0, 32 corrupted frames in a row reach 256 and bus-off, while missing acknowledgements
  // stop counting at 128, after 16 attempts.
  if (b.corrupted || tec_ < kPassive) tec_ += 8;
  tsr_ = (tsr_ & ~((kTxok | kAlst) << shift)) | (kTerr << shift);
  if ((mcr_ & kNart) || (tsr_ & (kAbrq << shift))) CompleteMailbox(b.mailbox, kTerr);
  // Must follow the update of bus_free_ps_, from which automatic recovery counts, and precede
  // RaiseErrorInterrupt, which looks at bus_off_.
  if (tec_ >= kBusOff) EnterBusOff();  // a request still pending goes out once the controller is back
  RaiseErrorInterrupt();
  if (tec_ >= kPassive) own_not_before_ps_ = bus_free_ps_ + kSuspendBits * b.bit_ps;
}

std::optional<BxCan::Match> BxCan::Filter(const CanFrame& frame) const {
  const std::uint32_t w32 = FilterWord32(frame), w16 = FilterWord16(frame);
  std::optional<Match> best;
  // Priority: 32-bit scale before 16-bit, list before mask, then the lower filter number.
  int best_rank = 4;
  std::array<std::uint32_t, 2> numbers{};  // filter numbers count per FIFO, active banks or not
  for (unsigned bank = 0; bank < kFilterBanks; bank++) {
    const unsigned fifo = (ffa1r_ >> bank) & 1u;
    const bool list = (fm1r_ >> bank) & 1u, wide = (fs1r_ >> bank) & 1u;
    const std::uint32_t first = numbers[fifo];
    // A bank holds 1 filter as a 32-bit mask, 2 as a 32-bit list or a 16-bit mask and 4 as a
    // 16-bit list. With a 32-bit mask in bank 0 and a 16-bit list in bank 1, both on FIFO 0, the
    // list has numbers 1 to 4.
    numbers[fifo] += (wide ? 1u : 2u) * (list ? 2u : 1u);
    const int rank = (wide ? 0 : 2) + (list ? 0 : 1);
    // Inactive banks are skipped only after their numbers have been counted. An equal rank is
    // skipped as well, so the lower bank wins.
    if (!((fa1r_ >> bank) & 1u) || rank >= best_rank) continue;
    const std::uint32_t r1 = bank_[bank][0], r2 = bank_[bank][1];
    std::optional<std::uint32_t> hit;
    if (wide && list) {
      // Bit 0 of the register is no part of the identifier word and is left out of the comparison.
      if (((w32 ^ r1) & ~1u) == 0) hit = 0;
      else if (((w32 ^ r2) & ~1u) == 0) hit = 1;
    } else if (wide) {
      if (((w32 ^ r1) & r2 & ~1u) == 0) hit = 0;
    } else {
      const std::uint32_t half[4] = {r1 & 0xFFFFu, r1 >> 16, r2 & 0xFFFFu, r2 >> 16};
      if (list) {
        for (std::uint32_t i = 0; i < 4 && !hit; i++)
          if (w16 == half[i]) hit = i;
      } else {
        // In mask mode the low half of each register is the identifier and the high half its mask;
        // a zero mask accepts every frame.
        if (((w16 ^ half[0]) & half[1]) == 0) hit = 0;
        else if (((w16 ^ half[2]) & half[3]) == 0) hit = 1;
      }
    }
    if (hit) {
      best = Match{fifo, first + *hit};
      best_rank = rank;
    }
  }
  return best;
}

void BxCan::Receive(const CanFrame& frame, std::uint64_t start_ps) {
  if (fmr_ & kFinit) return;  // no reception while the filters are being set up
  const std::optional<Match> match = Filter(frame);
  if (!match) return;
  Fifo& fifo = fifo_[match->fifo];
  Received r{frame, match->fmi, (mcr_ & kTtcm) ? TimeStamp(start_ps) : 0u};
  const bool stored = fifo.frames.size() < kFifoDepth || !(mcr_ & kRflm);
  if (!stored) {
    fifo.overrun = true;  // locked: the newest frame is lost
    return;
  }
  // Bytes beyond the data length keep what the FIFO's last stored frame had there: after 8 bytes,
  // a 2-byte frame shows its own two and the old bytes 2 to 7.
  std::copy(fifo.last_data.begin() + frame.DataBytes(), fifo.last_data.end(), r.frame.data.begin() + frame.DataBytes());
  fifo.last_data = r.frame.data;
  if (fifo.frames.size() < kFifoDepth) {
    fifo.frames.push_back(r);
    fifo.full = fifo.frames.size() == kFifoDepth;
    return;
  }
  fifo.overrun = true;
  fifo.frames.back() = r;  // unlocked: the newest frame replaces the last stored
}

// ERRI is latched only for conditions whose own enable is set at this moment, and stays until
// software clears it in MSR. UpdateIrq also asks for ERRIE before it raises the interrupt.
void BxCan::RaiseErrorInterrupt() {
  const bool warning = tec_ >= kWarning || rec_ >= kWarning, passive = tec_ >= kPassive || rec_ >= kPassive;
  if (((ier_ & kEwgie) && warning) || ((ier_ & kEpvie) && passive) || ((ier_ & kBofie) && bus_off_) ||
      ((ier_ & kLecie) && lec_ != 0))
    msr_flags_ |= kErri;
}

// Behaves like a level: while an enabled source remains set, every Sync and every register write
// calls raise_irq_ again. A handler must clear the source to end it.
void BxCan::UpdateIrq() {
  if (!raise_irq_) return;
  bool line = (ier_ & kTmeie) && (tsr_ & (kRqcp | kRqcp << 8 | kRqcp << 16));
  for (unsigned i = 0; i < 2; i++) {
    line = line || ((ier_ & FmpIe(i)) && !fifo_[i].frames.empty()) || ((ier_ & FullIe(i)) && fifo_[i].full) ||
           ((ier_ & OvrIe(i)) && fifo_[i].overrun);
  }
  line = line || ((ier_ & kErrie) && (msr_flags_ & kErri)) || ((ier_ & kWkuie) && (msr_flags_ & kWkui)) ||
         ((ier_ & kSlkie) && (msr_flags_ & kSlaki));
  if (line) raise_irq_();
}

// --- The other node ---

void BxCan::InjectFrameAt(const CanFrame& frame, std::uint64_t at_ps) {
  Sync();
  // A time in the past becomes the present. The upper bound puts the frame behind those with the
  // same time, so they go out in the order of injection.
  const std::uint64_t at = std::max(at_ps, processed_ps_);
  auto later = std::upper_bound(host_queue_.begin(), host_queue_.end(), at,
                                [](std::uint64_t t, const HostFrame& h) { return t < h.at_ps; });
  host_queue_.insert(later, HostFrame{frame, at});
}

std::vector<TimedCanFrame> BxCan::TakeSentFrames() {
  Sync();
  // Hands the list over and leaves it empty. Frames gather here only while on_frame_sent is not
  // set.
  return std::exchange(sent_, {});
}

// --- Registers ---

void BxCan::Sync() {
  // The model does nothing between calls: time passes only when someone accesses it, and each
  // entry point catches up before it looks at or changes state.
  RunUntil(clock_->NowPs());
  UpdateIrq();
}

std::uint32_t BxCan::PeekMsr() const {
  std::uint32_t v = msr_flags_ | (transceiver_on_ ? kSamp | kRx : 0u);
  // The acknowledge bits follow the mode actually reached, not the request in MCR, so software
  // polling them sees the delay of the change.
  if (mode_ == Mode::kInit) v |= kInak;
  if (mode_ == Mode::kSleep) v |= kSlak;
  if (on_bus_ && on_bus_->own) v |= kTxm;
  if (on_bus_ && !on_bus_->own && on_bus_->involved) v |= kRxm;
  return v;
}

std::uint32_t BxCan::PeekTsr() const {
  std::uint32_t v = tsr_;
  std::optional<unsigned> empty, last;
  unsigned pending = 0;
  for (unsigned box = 0; box < kMailboxes; box++) {
    if (!Pending(box)) {
      v |= 1u << (kTmeShift + box);
      if (!empty) empty = box;
      continue;
    }
    pending++;
    if (!last) {
      last = box;
      continue;
    }
    // The mailbox that would leave last.
    const bool later = (mcr_ & kTxfp) ? mailbox_[box].order > mailbox_[*last].order
                                      : ArbitrationKey(MailboxFrame(*last)) <= ArbitrationKey(MailboxFrame(box));
    if (later) last = box;
  }
  // CODE names the lowest empty mailbox. With none empty every mailbox is pending, so "last" has a
  // value. LOW is shown only when at least two requests are waiting.
  v |= (empty ? *empty : *last) << kCodeShift;
  if (pending >= 2) v |= 1u << (kLowShift + *last);
  return v;
}

std::uint32_t BxCan::PeekEsr() const {
  // The transmit counter can reach 256 inside the model, but its field has 8 bits and shows 255 at
  // most.
  std::uint32_t v = (lec_ << 4) | (std::min(tec_, 255u) << 16) | (rec_ << 24);
  if (tec_ >= kWarning || rec_ >= kWarning) v |= kEwgf;
  if (tec_ >= kPassive || rec_ >= kPassive) v |= kEpvf;
  if (bus_off_) v |= kBoff;
  return v;
}

std::uint32_t BxCan::PeekFifoReg(unsigned fifo, std::uint32_t reg) const {
  const Fifo& q = fifo_[fifo];
  // An empty FIFO reads as zero in all four registers; otherwise they show the oldest frame until
  // it is released.
  if (q.frames.empty()) return 0;
  const Received& r = q.frames.front();
  const CanFrame& f = r.frame;
  auto bytes = [&](unsigned from) {
    std::uint32_t w = 0;
    for (unsigned i = 0; i < 4; i++) w |= std::uint32_t{f.data[from + i]} << (8 * i);
    return w;
  };
  switch (reg) {
    case 0x0: return FilterWord32(f);
    case 0x4: return f.dlc | (r.fmi << 8) | (r.time << 16);
    case 0x8: return bytes(0);
    default: return bytes(4);
  }
}

// Works on whole words: the aligned register is assembled first and NarrowRead then takes out the
// part asked for. It is not const because it brings the model up to the present.
std::uint32_t BxCan::Peek(std::uint32_t offset, unsigned size) {
  Sync();
  const std::uint32_t reg = offset & ~3u;
  std::uint32_t v = 0;
  if (reg >= kTi0r && reg < kMailboxEnd) {
    const Mailbox& m = mailbox_[(reg - kTi0r) / 0x10];
    const std::uint32_t words[4] = {m.tir, m.tdtr, m.tdlr, m.tdhr};
    v = words[(reg & 0xFu) / 4];
  } else if (reg >= kRi0r && reg < kRi0r + 0x20) {
    v = PeekFifoReg((reg - kRi0r) / 0x10, reg & 0xFu);
  } else if (reg >= kF0r1 && reg < kFilterEnd) {
    v = bank_[(reg - kF0r1) / 8][(reg & 4u) / 4];
  } else {
    switch (reg) {
      case kMcr: v = mcr_; break;
      case kMsr: v = PeekMsr(); break;
      case kTsr: v = PeekTsr(); break;
      case kRf0r:
      case kRf1r: {
        const Fifo& q = fifo_[(reg - kRf0r) / 4];
        v = static_cast<std::uint32_t>(q.frames.size()) | (q.full ? kFull : 0u) | (q.overrun ? kFovr : 0u);
        break;
      }
      case kIer: v = ier_; break;
      case kEsr: v = PeekEsr(); break;
      case kBtr: v = btr_; break;
      case kFmr: v = fmr_; break;
      case kFm1r: v = fm1r_; break;
      case kFs1r: v = fs1r_; break;
      case kFfa1r: v = ffa1r_; break;
      case kFa1r: v = fa1r_; break;
      default: break;
    }
  }
  return NarrowRead(v, offset, size);
}

std::uint32_t BxCan::Read(std::uint32_t offset, unsigned size) { return Peek(offset, size); }

void BxCan::WriteTsr(std::uint32_t bits) {
  for (unsigned box = 0; box < kMailboxes; box++) {
    const std::uint32_t shift = 8 * box;
    // Writing one to RQCP acknowledges the request and clears its three result bits with it.
    if (bits & (kRqcp << shift)) tsr_ &= ~((kRqcp | kTxok | kAlst | kTerr) << shift);
    if (!(bits & (kAbrq << shift)) || !Pending(box)) continue;
    if (on_bus_ && on_bus_->own && on_bus_->mailbox == box) {
      tsr_ |= kAbrq << shift;  // decided when the attempt on the bus ends
    } else {
      // A mailbox that is only waiting is aborted at once. It keeps the lost-arbitration or error
      // mark of an earlier attempt, and TXOK is not set.
      CompleteMailbox(box, (tsr_ >> shift) & (kAlst | kTerr));
    }
  }
}

void BxCan::WriteFifo(unsigned fifo, std::uint32_t bits) {
  Fifo& q = fifo_[fifo];
  if (bits & kFull) q.full = false;
  if (bits & kFovr) q.overrun = false;
  // Releasing an empty FIFO does nothing. A release does not clear the full and overrun flags;
  // software writes those separately.
  if ((bits & kRfom) && !q.frames.empty()) q.frames.pop_front();
}

void BxCan::WriteMailbox(unsigned box, std::uint32_t reg, std::uint32_t value, std::uint32_t mask) {
  if (Pending(box)) return;  // a mailbox is write-protected until it is empty again
  Mailbox& m = mailbox_[box];
  auto merge = [&](std::uint32_t old, std::uint32_t writable) {
    // Only bits that the access covers and the register allows change; for TDTR this preserves the
    // time stamp.
    return (old & ~(mask & writable)) | (value & mask & writable);
  };
  switch (reg) {
    case 0x0:
      m.tir = merge(m.tir, 0xFFFFFFFFu);
      // Setting TXRQ locks the mailbox at once, so length and data have to be written before it.
      // The running order number lets TXFP send requests in the order they were made.
      if (m.tir & kTxrq) {
        m.requested_ps = processed_ps_;
        m.order = next_order_++;
      }
      break;
    case 0x4: m.tdtr = merge(m.tdtr, kTdtrWritable); break;
    case 0x8: m.tdlr = merge(m.tdlr, 0xFFFFFFFFu); break;
    default: m.tdhr = merge(m.tdhr, 0xFFFFFFFFu); break;
  }
}

void BxCan::Write(std::uint32_t offset, std::uint32_t value, unsigned size) {
  Sync();
  const std::uint32_t reg = offset & ~3u;
  // Widening all ones in the same way as the value shows which bits the access covers, so merged()
  // keeps the rest of the register.
  const std::uint32_t mask = WidenWrite(0, offset, 0xFFFFFFFFu, size);
  const std::uint32_t v = WidenWrite(0, offset, value, size);
  auto merged = [&](std::uint32_t old) { return (old & ~mask) | v; };
  const bool filters_open = (fmr_ & kFinit) != 0;
  if (reg >= kTi0r && reg < kMailboxEnd) {
    WriteMailbox((reg - kTi0r) / 0x10, reg & 0xFu, v, mask);
  } else if (reg >= kF0r1 && reg < kFilterEnd) {
    const unsigned bank = (reg - kF0r1) / 8;
    // A bank can be changed while FINIT is set or while the bank itself is inactive; other writes
    // to it are ignored.
    if (filters_open || !((fa1r_ >> bank) & 1u)) bank_[bank][(reg & 4u) / 4] = merged(bank_[bank][(reg & 4u) / 4]);
  } else {
    switch (reg) {
      case kMcr:
        if (v & kResetBit) {
          ResetController();
          break;
        }
        mcr_ = merged(mcr_) & kMcrWritable;
        RequestModeFromMcr();
        break;
      // These flags are cleared by writing one. The unmerged value is used, so bits outside the
      // access clear nothing.
      case kMsr: msr_flags_ &= ~(v & (kErri | kWkui | kSlaki)); break;
      case kTsr: WriteTsr(v); break;
      case kRf0r:
      case kRf1r: WriteFifo((reg - kRf0r) / 4, v); break;
      case kIer: ier_ = merged(ier_) & kIerMask; break;
      // The error code is moved to its place in the register, merged and moved back; the counters
      // and status bits cannot be written.
      case kEsr: lec_ = (merged(lec_ << 4) >> 4) & 0x7u; break;
      case kBtr:
        // The bit timing can be changed in initialisation mode only, so it stays fixed while
        // frames are on their way.
        if (mode_ == Mode::kInit) btr_ = merged(btr_) & kBtrMask;
        break;
      case kFmr: fmr_ = (kFmrResetValue & ~kFinit) | (merged(fmr_) & kFinit); break;
      case kFm1r:
        if (filters_open) fm1r_ = merged(fm1r_) & kBankMask;
        break;
      case kFs1r:
        if (filters_open) fs1r_ = merged(fs1r_) & kBankMask;
        break;
      case kFfa1r:
        if (filters_open) ffa1r_ = merged(ffa1r_) & kBankMask;
        break;
      case kFa1r: fa1r_ = merged(fa1r_) & kBankMask; break;
      default: break;
    }
  }
  // Enabling an interrupt whose flag is already set raises it at once.
  UpdateIrq();
}

namespace {
// Drives the frame's bits through emit(bit), from SOF to the last CRC bit, with the stuff bit that
// follows every five equal ones; true: recessive. Counting them takes no storage.
template <typename Emit>
void DriveBits(const CanFrame& f, Emit&& emit) {
  unsigned run = 0;
  bool last = true, first = true;
  auto stuffed = [&](bool b) {
    // The first bit starts a run of one whatever "last" holds, since no earlier bit belongs to the
    // stuffing.
    run = (!first && b == last) ? run + 1 : 1;
    first = false;
    emit(b);
    last = b;
    if (run == 5) {  // after five equal bits the sender puts in one of the other level
      emit(!b);
      last = !b;
      // The stuff bit opens the next run itself: after five dominant bits and the recessive stuff
      // bit, four more recessive bits already call for another.
      run = 1;
    }
  };
  std::uint32_t crc = 0;  // CRC-15, x^15 + x^14 + x^10 + x^8 + x^7 + x^4 + x^3 + 1, over SOF to the data
  auto covered = [&](bool b) {
    // One step per bit: the register shifts left, and the polynomial is applied when the incoming
    // bit differs from the one shifted out.
    const bool top = ((crc >> 14) & 1u) != 0;
    crc = (crc << 1) & 0x7FFFu;
    if (b != top) crc ^= 0x4599u;
    stuffed(b);
  };
  auto field = [&](std::uint32_t value, unsigned n) {
    // Most significant bit first; testing before the decrement lets the unsigned counter end at
    // zero.
    for (unsigned i = n; i-- > 0;) covered(((value >> i) & 1u) != 0);
  };
  covered(false);  // SOF
  if (f.extended) {
    field(f.id >> 18, 11);
    covered(true);  // SRR
    covered(true);  // IDE
    field(f.id & 0x3FFFFu, 18);
    covered(f.remote);
    covered(false);  // r1
    covered(false);  // r0
  } else {
    field(f.id, 11);
    covered(f.remote);
    covered(false);  // IDE
    covered(false);  // r0
  }
  field(f.dlc, 4);
  for (unsigned i = 0; i < f.DataBytes(); ++i) field(f.data[i], 8);
  const std::uint32_t sum = crc;
  // The CRC bits are stuffed like the others but bypass covered(), because the checksum does not
  // cover itself.
  for (unsigned i = 15; i-- > 0;) stuffed(((sum >> i) & 1u) != 0);
}
}  // namespace

std::vector<bool> StuffedBits(const CanFrame& f) {
  std::vector<bool> out;
  DriveBits(f, [&](bool b) { out.push_back(b); });
  return out;
}

// Runs the same driver as StuffedBits, so the count always equals that vector's size, without
// building it.
unsigned StuffedBitCount(const CanFrame& f) {
  unsigned n = 0;
  DriveBits(f, [&](bool) { n++; });
  return n;
}

}  // namespace chip
