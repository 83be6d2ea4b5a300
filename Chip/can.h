// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// bxCAN controller as RM0091 describes it: the sleep / initialisation / normal modes with their
// hand-shakes, bit timing from BTR and PCLK, 14 filter banks feeding two receive FIFOs of three
// frames, three transmit mailboxes whose frames take their real bus time (stuff bits included) and
// leave only when another node acknowledges them, and the error counters with the error-passive and
// bus-off rules of ISO 11898 (bus-off recovery after 128 runs of 11 recessive bits, automatic with
// ABOM, otherwise once software has entered and left initialisation mode).
//
// Outside the chip sits one other node on the bus: a test, or the virtual board's bridge to host
// CAN tools. It sends and listens at its own bit rate; each side samples the other's frames bit by
// bit with its own timing (resynchronising within its jump width), and a frame whose bits it cannot
// follow is lost to it. Between the controller and the bus sits a transceiver, which may be off.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <vector>

#include "Chip/can_frame.h"
#include "Chip/can_sampling.h"
#include "Chip/clock.h"
#include "Chip/peripheral.h"
#include "Chip/wired.h"

namespace chip {

class Rcc;

class BxCan : public Peripheral {
 public:
  static constexpr std::uint32_t kMcr = 0x000, kMsr = 0x004, kTsr = 0x008, kRf0r = 0x00C, kRf1r = 0x010, kIer = 0x014,
                                 kEsr = 0x018, kBtr = 0x01C, kTi0r = 0x180, kRi0r = 0x1B0, kFmr = 0x200, kFm1r = 0x204,
                                 kFs1r = 0x20C, kFfa1r = 0x214, kFa1r = 0x21C, kF0r1 = 0x240;
  static constexpr unsigned kMailboxes = 3, kFifoDepth = 3, kFilterBanks = 14;
  static constexpr unsigned kIrq = 30;  // CEC_CAN

  // raise_irq: the controller's interrupt line (CEC_CAN) is high while an enabled event is pending.
  BxCan(Clock& clock, Rcc& rcc, std::function<void()> raise_irq = {});

  std::uint32_t Read(std::uint32_t offset, unsigned size) override;
  void Write(std::uint32_t offset, std::uint32_t value, unsigned size) override;
  std::uint32_t Peek(std::uint32_t offset, unsigned size) override;
  void Reset() override;
  void Sync() override;
  std::uint64_t NextEventPs() const override;

  // One bit at the controller's timing: (BRP + 1) * (3 + TS1 + TS2) cycles of PCLK, in picoseconds.
  std::uint64_t BitPs() const;
  // The controller's timing from BTR: quanta per bit, the sample point after 2 + TS1 of them, a
  // jump width of SJW + 1.
  CanBitTiming Timing() const;

  // --- The other node on the bus ---
  std::uint32_t bus_bitrate = 500'000;  // bit/s
  // How it samples the controller's frames: quanta per bit, quanta before the sample point, jump
  // width; its quantum follows from bus_bitrate.
  unsigned bus_quanta = 16, bus_sample_quanta = 14, bus_jump_width = 2;
  // Whether it acknowledges the controller's frames. Without an acknowledgement a frame is sent again
  // and again (unless NART is set) and stays in its mailbox.
  bool bus_acknowledges = true;
  // It sends `frame` once, as soon as the bus is free at or after at_ps (now when omitted or past),
  // waiting its turn in arbitration. Only a controller on the bus at the same bit rate acknowledges
  // and receives it; otherwise the frame is lost.
  void InjectFrame(const CanFrame& frame) { InjectFrameAt(frame, 0); }
  void InjectFrameAt(const CanFrame& frame, std::uint64_t at_ps);
  // The controller's frames that it acknowledged, in bus order; taking them empties the list.
  std::vector<TimedCanFrame> TakeSentFrames();
  // When set, each of those frames goes here as it ends, instead of into the list.
  std::function<void(const TimedCanFrame&)> on_frame_sent;

  // Called each time the controller joins the bus (enters normal mode), with BTR as it is then.
  std::function<void(std::uint32_t btr)> on_bus_join;

  // --- Disturbances on the bus ---
  // The next n frames to start on the bus, from either node, get a bit error: an error frame ends
  // each, its sender sends it again (the controller unless NART), and the counters move.
  void CorruptFrames(unsigned n) { corrupt_next_ = n; }
  // Every frame the controller sends gets a bit error until it is bus-off (a shorted or babbling
  // bus); a controller that sends nothing goes bus-off at its next transmission.
  void SpoilOwnFramesUntilBusOff() { spoil_own_ = true; }
  bool bus_off() const { return bus_off_; }
  // Called when the controller goes bus-off (true) and when it is back on the bus (false).
  std::function<void(bool off)> on_bus_off;

  // --- The transceiver ---
  // Without power (or in a low-power mode that holds RXD low) the transceiver holds the controller's
  // RX pin dominant, and the controller sees a bus that is never idle: leaving initialisation mode,
  // it cannot see the 11 recessive bits it joins on, so INAK stays set; it takes part in no frame
  // and cannot leave bus-off. A controller sending when the line goes dominant reads its own
  // recessive bits back dominant, and with the dominant bits that follow its error flag its error
  // count passes 255 within some 250 bits: bus-off. Once the transceiver is on, 11 recessive bits
  // let the controller join, or take part again, by itself. A board part: a chip reset keeps it.
  void SetTransceiverOn(bool on);
  bool transceiver_on() const { return transceiver_on_; }

  // RM0091 gives no figure for the mode hand-shake: entering initialisation or sleep mode is
  // acknowledged this long after the request once no frame is in progress.
  std::uint64_t mode_change_ps = 1'000'000;

 private:
  enum class Mode { kSleep, kInit, kNormal };
  struct Mailbox {
    std::uint32_t tir = 0, tdtr = 0, tdlr = 0, tdhr = 0;
    std::uint64_t requested_ps = 0;
    std::uint64_t order = 0;  // request order, for TXFP
  };
  struct Received {
    CanFrame frame;
    std::uint32_t fmi = 0;
    std::uint32_t time = 0;
  };
  struct Fifo {
    std::deque<Received> frames;
    bool full = false, overrun = false;
    // The data bytes the FIFO last stored. A frame writes only the bytes it carries (none for a
    // remote frame or DLC 0), so its registers show these past its length, as on the chip.
    std::array<std::uint8_t, 8> last_data{};
  };
  struct HostFrame {
    CanFrame frame;
    std::uint64_t at_ps;
  };
  // The frame occupying the bus.
  struct OnBus {
    bool own;
    unsigned mailbox;
    CanFrame frame;
    bool involved;  // the controller takes part (sends it, or was on the bus when it began)
    bool acked;
    bool corrupted;  // a bit error: an error frame ends it
    std::uint64_t start_ps, recessive_from_ps, end_ps, bit_ps;
  };
  struct Match {
    unsigned fifo;
    std::uint32_t fmi;
  };

  void ResetController();
  void RunUntil(std::uint64_t now);
  std::uint64_t ModeChangeDuePs() const;
  std::uint64_t HostReadyPs() const;
  std::uint64_t OwnReadyPs() const;
  void StartFrame(std::uint64_t t);
  void StartHostFrame(std::uint64_t t);
  void StartOwnFrame(std::uint64_t t, unsigned box);
  void EndFrame();
  void CompleteMailbox(unsigned box, std::uint32_t result_bits);
  void Receive(const CanFrame& frame, std::uint64_t start_ps);
  std::optional<Match> Filter(const CanFrame& frame) const;
  void RequestModeFromMcr();
  Mode WantedMode() const;
  void RaiseErrorInterrupt();
  // Ends the frame with an error frame from bit `at` of it on.
  static void EndWithErrorFrame(OnBus& b, unsigned at);
  void EnterBusOff();
  // Starts counting recessive runs towards leaving bus-off, from t.
  void StartRecovery(std::uint64_t t);
  std::uint64_t RecoveryDuePs() const;
  void UpdateIrq();

  std::uint64_t HostBitPs() const;
  // Whether the controller follows the other node's frame, and the other node the controller's.
  bool ControllerFollows(const CanFrame& frame) const;
  bool OtherNodeFollows(const CanFrame& frame) const;
  bool Pending(unsigned box) const;
  std::optional<unsigned> NextMailbox(std::uint64_t by_ps) const;
  CanFrame MailboxFrame(unsigned box) const;
  std::uint32_t TimeStamp(std::uint64_t ps) const;

  std::uint32_t PeekMsr() const;
  std::uint32_t PeekTsr() const;
  std::uint32_t PeekEsr() const;
  std::uint32_t PeekFifoReg(unsigned fifo, std::uint32_t reg) const;
  void WriteTsr(std::uint32_t bits);
  void WriteFifo(unsigned fifo, std::uint32_t bits);
  void WriteMailbox(unsigned box, std::uint32_t reg, std::uint32_t value, std::uint32_t mask);

  Wired<Clock*> clock_;
  Wired<Rcc*> rcc_;
  Wired<std::function<void()>> raise_irq_;

  // Controller registers.
  std::uint32_t mcr_ = 0, msr_flags_ = 0, tsr_ = 0, ier_ = 0, btr_ = 0, lec_ = 0;
  unsigned tec_ = 0, rec_ = 0;
  std::array<Mailbox, kMailboxes> mailbox_{};
  std::array<Fifo, 2> fifo_{};
  std::uint32_t fmr_ = 0, fm1r_ = 0, fs1r_ = 0, ffa1r_ = 0, fa1r_ = 0;
  std::array<std::array<std::uint32_t, 2>, kFilterBanks> bank_{};

  Mode mode_ = Mode::kSleep;
  struct ModeChange {
    Mode target;
    std::uint64_t since_ps;
  };
  std::optional<ModeChange> change_;
  std::uint64_t joined_ps_ = 0;  // when the controller last entered normal mode
  std::uint64_t next_order_ = 0;

  // The bus.
  std::uint64_t processed_ps_ = 0;
  std::optional<OnBus> on_bus_;
  std::uint64_t bus_free_ps_ = 0;         // the end of the last frame's intermission
  std::uint64_t recessive_since_ps_ = 0;  // the bus has been recessive since then, when no frame is on it
  std::uint64_t own_not_before_ps_ = 0;   // an error-passive sender's suspended transmission
  std::deque<HostFrame> host_queue_;
  unsigned corrupt_next_ = 0;
  bool spoil_own_ = false;
  bool bus_off_ = false;
  // Recovery from bus-off under way: runs of 11 recessive bits seen, and the idle bus counted from.
  bool recovering_ = false;
  unsigned recessive_runs_ = 0;
  std::uint64_t runs_from_ps_ = 0;
  std::vector<TimedCanFrame> sent_;
  bool transceiver_on_ = true;
  std::uint64_t idle_seen_ps_ = 0;  // a controller on the bus takes part again from then
};

}  // namespace chip
