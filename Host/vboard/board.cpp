// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
#include "Host/vboard/board.h"

#include <poll.h>
#include <sched.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <utility>

#include <fmt/core.h>

#include "Boards/Nucleo-F091RC/Model/board_model.h"
#include "Host/vboard/placement.h"
#include "Host/vboard/registers.h"
#include "Host/vboard/signals.h"

namespace vboard {

namespace {

using chip::Chip;
// Running free, the board looks at the host side every millisecond of virtual time. Paced, while a
// host talks to the firmware, it looks every 10 us and runs at most that far ahead of the wall
// clock, so that a byte or frame from a host reaches the chip within about 10 us of virtual time
// after it was sent, as on a wire, and the firmware's answers leave on time. Once nothing has
// crossed for a while, the board keeps behind the wall clock instead, by at least the 100 us it
// then runs between looks, and sleeps a millisecond at a time: host input still reaches the chip
// no later than the virtual time at which it was sent, and an idle board costs little.
constexpr std::uint64_t kSlicePs = 1'000'000'000;
constexpr std::uint64_t kPacedSlicePs = 10'000'000;
constexpr std::uint64_t kMaxAheadPs = kPacedSlicePs;
constexpr std::uint64_t kQuietAfterPs = 20'000'000'000;
constexpr std::uint64_t kQuietSlicePs = 100'000'000;
constexpr std::uint64_t kQuietSleepPs = 1'000'000'000;
constexpr std::uint64_t kMaxBehindPs = 50'000'000'000;  // and gives up catching up after 50 ms
constexpr std::uint64_t kCanIrqPollPs = 50'000'000;     // 50 us: about the shortest frame at 1 Mbit/s
constexpr std::uint32_t kSysTickCtrl = Chip::kPpbBase + 0x10, kTickInt = 1u << 1;
constexpr std::uint64_t kNever = std::numeric_limits<std::uint64_t>::max();

// The paths the board makes, each locked first: a second board refuses them instead of taking them.
std::vector<std::unique_ptr<PathLock>> LockPaths(const BoardConfig& config) {
  std::vector<std::unique_ptr<PathLock>> locks;
  std::vector<const char*> options;
  for (const auto& [path, option] :
       {std::pair{&config.serial_link, "--serial-link"}, std::pair{&config.slcan_link, "--can-slcan-link"},
        std::pair{&config.control_socket, "--control"}}) {
    if (path->empty()) continue;
    auto lock = std::make_unique<PathLock>(*path, option);
    for (std::size_t i = 0; i < locks.size(); ++i)
      if (locks[i]->device() == lock->device() && locks[i]->inode() == lock->inode())
        throw std::runtime_error(
            fmt::format("{}: given to both {} and {}; each needs a path of its own", *path, options[i], option));
    locks.push_back(std::move(lock));
    options.push_back(option);
  }
  return locks;
}

}  // namespace

Board::Board(const BoardConfig& config)
    : config_(config),
      path_locks_(LockPaths(config)),
      flash_(config.flash_image, Chip::kFlashSize),
      mcu_(flash_.bytes()),
      emu_(mcu_),
      control_(config.control_stdin, config.control_socket) {
  board::Mount(mcu_);
  mcu_.SetHardwareWatchdog(config.hardware_watchdog);
  LoadImages();
  Hook();
  serial_ = std::make_unique<SerialBridge>(mcu_.usart2(), config_.serial_link, config_.latency);
  std::function<void(const std::string&)> trace;
  if (config_.trace.Wants("can"))
    trace = [this](const std::string& line) { Log(fmt::format("trace: {:.6f} ms {}", SinceResetMs(), line)); };
  can_ = std::make_unique<CanBridge>(mcu_.can(), config_.slcan_link, config_.socketcand_port,
                                     config_.socketcand_bitrate, trace, config_.latency);
  if (!config_.vcd.empty()) HookVcd();
  SetButton(config_.button_pressed);
  if (config_.gdb_port) {
    gdb_ = std::make_unique<GdbServer>(*config_.gdb_port, emu_, mcu_);
    gdb_->on_monitor = [this](const std::string& cmd) {
      if (cmd == "reset") Reset(false, "gdb");
      else if (cmd == "power-cycle") Reset(true, "gdb");
      else return false;
      return true;
    };
    halted_ = config_.gdb_wait;
  }
  emu_.take_faults = !config_.exit_on_fault;
  emu_.on_fault_taken = [this](const CoreFault& fault, std::uint32_t handler) {
    Log(fmt::format("{} at {:.3f} ms, taken by the HardFault handler at 0x{:08X}", Describe(fault), SinceResetMs(),
                    handler));
  };
}

void Board::HookVcd() {
  vcd_ = std::make_unique<VcdWriter>(config_.vcd);
  serial_->on_character = [this](bool tx, std::uint8_t value, std::uint64_t start_ps, std::uint64_t bit_ps) {
    vcd_->Character(tx ? VcdWriter::kUsartTx : VcdWriter::kUsartRx, value, epoch_ps_ + start_ps, bit_ps);
  };
  can_->on_bus_frame = [this](const chip::CanFrame& frame, bool own, bool acked, std::uint64_t start_ps,
                              std::uint64_t bit_ps) {
    vcd_->CanFrame(frame, own, acked, epoch_ps_ + start_ps, bit_ps);
  };
}

void Board::Resume() {
  halted_ = false;
  emu_.ResumeOverBreakpoint();
  // Virtual time stood still while halted: pacing starts again from here.
  pace_wall_ = std::chrono::steady_clock::now();
  pace_virtual_ps_ = mcu_.clock().NowPs();
}

void Board::ServeDebugger() {
  switch (gdb_->Poll()) {
    case GdbServer::Want::kNothing: break;
    case GdbServer::Want::kAttach: halted_ = true; break;
    case GdbServer::Want::kHalt:
      if (!halted_) {
        halted_ = true;
        gdb_->Stopped(2);  // SIGINT
      }
      break;
    case GdbServer::Want::kContinue: Resume(); break;
    case GdbServer::Want::kStep: {
      emu_.ResumeOverBreakpoint();
      const bool ok = emu_.Run(CycleAt(mcu_.clock().NowPs() + kSlicePs), 1);
      if (ok) gdb_->Stopped(emu_.debug_stop());
      else gdb_->Stopped(11);  // SIGSEGV: a fault
      break;
    }
  }
}

void Board::LoadImages() {
  if (!config_.firmware.empty()) {
    // A raw binary of the bootloader starts at the beginning of the flash, one of an application
    // at the user area.
    firmware_image_ = kavrion::image::Load(config_.firmware, kBootloaderBase);
    PlaceFirmware(*firmware_image_, config_.firmware, mcu_.flash());
  }
  if (!config_.preload.empty())
    PlaceApplication(kavrion::image::Load(config_.preload, kUserBase), config_.preload, mcu_.flash());
  if (auto why = NoBootloader(mcu_.flash())) {
    const std::string what =
        config_.firmware.empty()
            ? (config_.flash_image.empty() ? std::string("the flash (no --flash-image)") : config_.flash_image)
            : config_.firmware;
    throw std::runtime_error(fmt::format(
        "{} holds no bootloader: {}; give the bootloader with --firmware build/firmware/kavrion-boot.elf", what, *why));
  }
  flash_.Save();
}

void Board::Hook() {
  // Pass figures cost a look at every pass: only a run that prints them takes them.
  if (config_.stats && firmware_image_) {
    if (auto entry = firmware_image_->SymbolAddress(config_.pass_symbol)) {
      passes_.emplace();
      emu_.WatchEntry(*entry, [this] {
        const std::uint64_t now = mcu_.clock().NowPs();
        passes_->Entry(mcu_.clock().Cycles(), serial_->Receiving(now) || can_->Receiving());
      });
    }
  }
  emu_.WatchFirstEntry(kUserBase, kFlashEnd, [this](std::uint32_t addr) {
    if (vcd_) vcd_->Set(VcdWriter::kUserProgram, true, TotalPs());
    Log(fmt::format("user program started at {:.1f} ms, reset handler 0x{:08X}", SinceResetMs(), addr));
  });
  if (config_.trace.on()) {
    emu_.on_access = [this](std::uint32_t addr, std::uint32_t value, unsigned size, bool write) {
      if (config_.trace.Wants(BlockName(addr)))
        Log(fmt::format("trace: {:.6f} ms {}", SinceResetMs(), DescribeAccess(addr, value, size, write)));
    };
  }
  if (!config_.flash_reads.empty()) {
    flash_reads_.emplace(kUserBase - FLASH_BASE, kFlashEnd - kUserBase, FLASH_PAGE_SIZE);
    emu_.WatchFlashReads([this](std::uint32_t offset, std::uint32_t size) { flash_reads_->Took(offset, size); });
  }
  if (config_.verbose || !config_.vcd.empty() || flash_reads_) {
    emu_.on_flash_operation = [this](const chip::FlashInterface::Touch& t) {
      using Op = chip::FlashInterface::Op;
      const auto& f = mcu_.flash_interface();
      if (flash_reads_) {
        // A program's outcome depends on what the cells held; a refused erase (not busy) changes nothing.
        if (t.op == Op::kProgram) flash_reads_->Took(t.addr - FLASH_BASE, t.size);
        else if (f.Busy()) flash_reads_->Erased(t.addr - FLASH_BASE, t.size);
      }
      const char* kind = t.op == Op::kProgram ? "program" : t.op == Op::kPageErase ? "page erase" : "mass erase";
      const std::uint64_t ps = t.op == Op::kProgram     ? f.program_ps
                               : t.op == Op::kPageErase ? f.page_erase_ps
                                                        : f.mass_erase_ps;
      if (vcd_) {
        vcd_->Set(VcdWriter::kFlashBusy, true, TotalPs());
        vcd_->Set(VcdWriter::kFlashBusy, false, TotalPs() + ps);
      }
      if (!config_.verbose) return;
      Log(fmt::format("flash {} 0x{:08X} ({} bytes, {:.3f} ms) at {:.3f} ms", kind, t.addr, t.size,
                      static_cast<double>(ps) / 1e9, SinceResetMs()));
    };
  }
  mcu_.gpio(board::kLedPort).on_pin_change = [this](unsigned pin, bool high) {
    if (pin != board::kLedPin) return;
    if (vcd_) vcd_->Set(VcdWriter::kLed, high, TotalPs());
    const double now = SinceResetMs();
    if (config_.verbose) {
      std::string line = fmt::format("led {} at {:.1f} ms", high ? "on" : "off", now);
      if (last_led_toggle_ms_) line += fmt::format(", toggling every {:.1f} ms", now - *last_led_toggle_ms_);
      last_led_toggle_ms_ = now;
      Log(line);
    } else if (auto line = led_.Edge(now, high)) {
      Log(*line);
    }
  };
  mcu_.can().on_bus_off = [this](bool off) {
    Log(off ? fmt::format("can: the controller is bus-off at {:.3f} ms", SinceResetMs())
            : fmt::format("can: the controller is back on the bus at {:.3f} ms", SinceResetMs()));
  };
  auto& flash_if = mcu_.flash_interface();
  flash_if.on_power_cut = [this] {
    power_cut_ = true;
    emu_.RequestStop();
  };
  flash_if.torn_seed = config_.torn_seed;
  mcu_.iwdg().on_expiry = [this] { emu_.RequestStop(); };  // the reset follows the run
  if (config_.power_cut_after) flash_if.CutPowerAt(*config_.power_cut_after, config_.torn);
}

Board::~Board() {
  mcu_.gpio(board::kLedPort).on_pin_change = nullptr;
  mcu_.flash_interface().on_power_cut = nullptr;
  mcu_.iwdg().on_expiry = nullptr;
  mcu_.can().on_bus_off = nullptr;
}

void Board::Log(const std::string& line) const { WriteOutput(line + '\n'); }

void Board::SetButton(bool pressed) {
  // Pressed, the button pulls PC13 to ground; released, the board's resistor holds it high.
  if (pressed) mcu_.gpio(board::kButtonPort).Drive(board::kButtonPin, false);
  else mcu_.gpio(board::kButtonPort).Release(board::kButtonPin);
  if (vcd_) vcd_->Set(VcdWriter::kButton, !pressed, TotalPs());
}

void Board::Reset(bool power_cycle, const char* why) {
  epoch_ps_ += mcu_.clock().NowPs();
  cycles_before_reset_ += mcu_.clock().Cycles();
  std::vector<std::uint8_t> sram;
  if (!power_cycle) sram.assign(mcu_.sram().begin(), mcu_.sram().end());  // a reset keeps SRAM's contents
  mcu_.PowerOnReset();
  if (!power_cycle) std::copy(sram.begin(), sram.end(), mcu_.sram().begin());
  emu_.Reset();
  if (passes_) passes_->Restart();
  if (serial_) serial_->host_wait().Restart();
  if (can_) can_->host_wait().Restart();
  last_led_toggle_ms_.reset();
  led_.Restart();
  locked_up_ = false;
  if (vcd_) {
    // Every pin is an input again: the LED goes dark; no program of the user's runs.
    vcd_->Set(VcdWriter::kLed, false, TotalPs());
    vcd_->Set(VcdWriter::kUserProgram, false, TotalPs());
  }
  pace_wall_ = std::chrono::steady_clock::now();
  pace_virtual_ps_ = 0;
  if (why != nullptr) Log(fmt::format("{} ({})", power_cycle ? "power cycle" : "reset", why));
}

bool Board::HandleCommands() {
  for (const Command& c : control_.Poll()) {
    switch (c.kind) {
      case CommandKind::kReset: Reset(false, "control"); break;
      case CommandKind::kPowerCycle: Reset(true, "control"); break;
      case CommandKind::kPowerCut: {
        // Power goes at the moment the command came, which the paced board may have run a little
        // past: an operation under way then is left part way.
        const std::uint64_t at = VirtualNowOnTheWallPs();
        if (!mcu_.flash_interface().CutPowerAtPs(at, c.torn)) {
          cut_torn_by_control_ = true;
          Log("power goes part way through the next flash operation");
          break;
        }
        Log(fmt::format("power cut at {:.3f} ms (control){}, flash image saved", static_cast<double>(at) / 1e9,
                        DescribeCut()));
        return false;
      }
      case CommandKind::kButtonPress:
        SetButton(true);
        Log("button pressed");
        break;
      case CommandKind::kButtonRelease:
        SetButton(false);
        Log("button released");
        break;
      case CommandKind::kCanDrop:
        can_->DropFrames(c.count);
        Log(fmt::format("can: the next {} frame{} lost (control)", c.count, c.count == 1 ? "" : "s"));
        break;
      case CommandKind::kCanCorrupt:
        mcu_.can().CorruptFrames(c.count);
        Log(fmt::format("can: a bit error in each of the next {} frame{} on the bus (control)", c.count,
                        c.count == 1 ? "" : "s"));
        break;
      case CommandKind::kCanBusOff:
        mcu_.can().SpoilOwnFramesUntilBusOff();
        Log("can: the controller's frames fail until it is bus-off (control)");
        break;
      case CommandKind::kCanTransceiverOff:
      case CommandKind::kCanTransceiverOn: {
        const bool on = c.kind == CommandKind::kCanTransceiverOn;
        mcu_.can().SetTransceiverOn(on);
        Log(fmt::format("can: the transceiver is {} (control)", on ? "on" : "off"));
        break;
      }
      case CommandKind::kSerialBreak:
        mcu_.usart2().HostSendBreak();
        Log("serial: a break from the host (control)");
        break;
      case CommandKind::kSerialDrop:
        mcu_.usart2().LoseCharacters(c.count);
        Log(fmt::format("serial: the next {} byte{} lost on the line (control)", c.count, c.count == 1 ? "" : "s"));
        break;
      case CommandKind::kQuit: return false;
      case CommandKind::kNothing:
      case CommandKind::kHelp: break;
    }
  }
  // Whoever drove the board through its standard input is done with it (or gone), unless the
  // socket is the only way it is driven (standard input /dev/null or closed).
  if (control_.stdin_ended() && (config_.control_socket.empty() || !control_.stdin_null())) {
    Log("end of standard input: the run ends (with --control PATH and standard input from /dev/null a board runs "
        "without it)");
    return false;
  }
  return true;
}

std::optional<ExitStatus> Board::EndAsked() {
  if (const int sig = StopSignal()) {
    Log(fmt::format("stopped by signal {} at {:.3f} ms", sig, SinceResetMs()));
    return static_cast<ExitStatus>(128 + sig);
  }
  // Orphaned, the board gets a new parent (init or a subreaper).
  if (config_.exit_with_parent && ::getppid() != config_.parent_pid) {
    Log("the parent process ended: the run ends");
    return ExitStatus::kOk;
  }
  return std::nullopt;
}

std::uint64_t Board::VirtualNowOnTheWallPs() {
  const std::uint64_t now = mcu_.clock().NowPs();
  if (config_.fast || halted_) return now;
  const auto wall = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - pace_wall_);
  return std::min<std::uint64_t>(now, pace_virtual_ps_ + static_cast<std::uint64_t>(wall.count()) * 1000);
}

std::string Board::DescribeCut() {
  using Op = chip::FlashInterface::Op;
  const auto& cut = mcu_.flash_interface().last_cut();
  if (!cut.in_operation) return "";
  const char* kind = cut.op == Op::kProgram ? "program" : cut.op == Op::kPageErase ? "page erase" : "mass erase";
  return fmt::format(" part way through the {} of 0x{:08X} ({:.0f} % done)", kind, cut.addr, cut.done * 100);
}

// A locked-up core runs no more code, but the watchdog counts on: once its time has come (on the
// wall clock too, when paced), it resets the chip.
bool Board::WatchdogEndsLockUp() {
  auto& iwdg = mcu_.iwdg();
  if (!iwdg.running()) return false;
  const std::uint64_t expiry = iwdg.ExpiryPs();
  if (!config_.fast) {
    const auto wall =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - pace_wall_);
    if (pace_virtual_ps_ + static_cast<std::uint64_t>(wall.count()) * 1000 < expiry) return false;
  }
  mcu_.clock().AdvanceToPs(expiry);
  iwdg.Sync();
  Reset(false, "independent watchdog");
  return true;
}

std::uint64_t Board::CycleAt(std::uint64_t ps) {
  const auto& clock = mcu_.clock();
  const std::uint64_t now = clock.NowPs();
  if (ps <= now) return clock.Cycles() + 1;
  const auto delta = static_cast<unsigned __int128>(ps - now) * clock.Hz();
  return clock.Cycles() + static_cast<std::uint64_t>((delta + 999'999'999'999ull) / 1'000'000'000'000ull);
}

std::uint64_t Board::NextStopCycle(std::uint64_t slice_ps) {
  Chip& mcu = mcu_;
  std::uint64_t until = CycleAt(mcu.clock().NowPs() + slice_ps);
  if (config_.stop_after_ms) {
    const auto end_ps = static_cast<std::uint64_t>(*config_.stop_after_ms * 1e9);
    if (end_ps > epoch_ps_) until = std::min(until, CycleAt(end_ps - epoch_ps_));
  }
  // Interrupt sources that need their exact time: SysTick with its interrupt, and the
  // peripherals whose NVIC line is enabled.
  if (mcu.Peek(kSysTickCtrl) & kTickInt) {
    const std::uint64_t zero = mcu.systick().NextZeroCycle();
    if (zero != kNever) until = std::min(until, std::max(zero, mcu.clock().Cycles() + 1));
  }
  if (mcu.ppb().irq_enabled & (1u << chip::Usart::kIrq)) {
    const std::uint64_t at = mcu.usart2().NextEventPs();
    if (at != kNever) until = std::min(until, CycleAt(at));
  }
  // The watchdog resets the chip at its time.
  if (mcu.iwdg().running()) until = std::min(until, CycleAt(mcu.iwdg().ExpiryPs()));
  // The CAN model tells no next event: look often enough for an interrupt to come within a frame.
  if (mcu.ppb().irq_enabled & (1u << chip::BxCan::kIrq))
    until = std::min(until, CycleAt(mcu.clock().NowPs() + kCanIrqPollPs));
  return until;
}

bool Board::WaitForHost(std::chrono::nanoseconds timeout, std::uint64_t slice_ps, bool watch) {
  std::vector<pollfd>& fds = host_fds_;
  fds.clear();
  const std::uint64_t now = mcu_.clock().NowPs();
  if (serial_->WantsInput(now, slice_ps)) fds.push_back({serial_->pty().fd(), POLLIN, 0});
  for (int fd : can_->fds()) fds.push_back({fd, POLLIN, 0});
  for (int fd : control_.fds()) fds.push_back({fd, POLLIN, 0});
  if (gdb_)
    for (int fd : gdb_->fds()) fds.push_back({fd, POLLIN, 0});
  if (watch) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    const timespec zero{};
    do {
      if (::ppoll(fds.data(), fds.size(), &zero, nullptr) != 0) return true;
      ::sched_yield();
    } while (std::chrono::steady_clock::now() < end);
    return false;
  }
  const timespec ts{static_cast<time_t>(timeout.count() / 1'000'000'000),
                    static_cast<long>(timeout.count() % 1'000'000'000)};
  return ::ppoll(fds.data(), fds.size(), &ts, nullptr) != 0;  // input, or a signal
}

ExitStatus Board::Finish(ExitStatus status) {
  flash_.Save();
  if (flash_reads_) flash_reads_->Write(config_.flash_reads, FLASH_BASE);
  if (vcd_) vcd_->Flush(TotalPs(), true);
  if (config_.stats) {
    RunFigures run;
    run.instructions = emu_.instructions();
    run.virtual_s = static_cast<double>(TotalPs()) / 1e12;
    run.wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start_).count();
    run.cycles = cycles_before_reset_ + mcu_.clock().Cycles();
    run.flash_operations = mcu_.flash_interface().counts().operations();
    run.serial_host_wait_s = static_cast<double>(serial_->host_wait().total_ps()) / 1e12;
    run.can_host_wait_s = static_cast<double>(can_->host_wait().total_ps()) / 1e12;
    for (const auto& line : Report(run, passes_)) Log(line);
    Log(fmt::format("stats: SRAM power-on seed {} (KVR_SRAM_SEED={} repeats it)", mcu_.sram_seed, mcu_.sram_seed));
    if (const auto& iwdg = mcu_.iwdg(); iwdg.reloads() != 0)
      Log(fmt::format("stats: watchdog refreshed {} times, at most {:.3f} ms apart", iwdg.reloads(),
                      static_cast<double>(iwdg.longest_reload_gap_ps()) / 1e9));
  }
  return status;
}

ExitStatus Board::Run() {
  Log(fmt::format("serial: {}", serial_->pty().name()));
  for (const auto& line : can_->Endpoints()) Log(line);
  if (gdb_)
    Log(fmt::format("gdb: 127.0.0.1:{}{}", gdb_->port(), halted_ ? " (halted until the debugger continues)" : ""));
  wall_start_ = std::chrono::steady_clock::now();
  Reset(true, nullptr);
  // Sleeps of a few microseconds must not be stretched to the default 50 us.
  ::prctl(PR_SET_TIMERSLACK, 1000UL);
  bool host_ready = true;
  std::uint64_t served_at_ps = 0;
  for (;;) {
    const std::uint64_t last_traffic = std::max(serial_->host_wait().last_ps(), can_->host_wait().last_ps());
    const bool talking = mcu_.clock().NowPs() < last_traffic + kQuietAfterPs;
    const std::uint64_t slice = config_.fast ? kSlicePs : talking ? kPacedSlicePs : kQuietSlicePs;
    // Paced, the host side is served when it has something (a look costs one poll), and once a
    // millisecond for what needs no input (the rate a client set on its terminal).
    if (config_.fast || host_ready || TotalPs() >= served_at_ps + kSlicePs ||
        WaitForHost(std::chrono::nanoseconds(0), slice)) {
      host_ready = false;
      served_at_ps = TotalPs();
      if (!HandleCommands()) return Finish(power_cut_ ? ExitStatus::kPowerCut : ExitStatus::kOk);
      const std::uint64_t now = mcu_.clock().NowPs();
      serial_->Feed(now, slice);
      can_->Poll(now);
      if (gdb_) ServeDebugger();
    }
    if (const auto status = EndAsked()) return Finish(*status);
    if (locked_up_ && WatchdogEndsLockUp()) continue;
    if (halted_ || locked_up_) {
      // Virtual time stands still; the board waits for the debugger, the host side and signals,
      // and serves the host side every 10 ms at least (what is left out of the wait, the rest of
      // an over-long control line, is read so).
      WaitForHost(std::chrono::milliseconds(10), slice);
      host_ready = true;
      continue;
    }
    if (config_.stop_after_ms && TotalPs() >= static_cast<std::uint64_t>(*config_.stop_after_ms * 1e9))
      return Finish(ExitStatus::kOk);

    const bool ok = emu_.Run(NextStopCycle(slice));
    if (vcd_) vcd_->Flush(TotalPs());
    if (emu_.debug_stop().kind != Emulator::DebugStop::kNone && gdb_) {
      halted_ = true;
      gdb_->Stopped(emu_.debug_stop());
      continue;
    }
    if (power_cut_) {
      if (cut_torn_by_control_)
        Log(fmt::format("power cut at {:.3f} ms (control){}, flash image saved", SinceResetMs(), DescribeCut()));
      else
        Log(fmt::format("power cut at flash operation {}{}, flash image saved", *config_.power_cut_after,
                        DescribeCut()));
      return Finish(ExitStatus::kPowerCut);
    }
    if (!ok) {
      if (config_.exit_on_fault) {
        // Once, on standard error: the run ends here.
        std::fprintf(stderr, "kavrion-vboard: fault at %.3f ms: %s\n", SinceResetMs(), Describe(*emu_.fault()).c_str());
        return Finish(emu_.fault()->status);
      }
      // A locked-up core runs no more until a reset; the board stays under control and GDB can look.
      Log(fmt::format("{} at {:.3f} ms; the core stopped (reset or power-cycle goes on)", Describe(*emu_.fault()),
                      SinceResetMs()));
      locked_up_ = true;
      if (gdb_ && gdb_->attached() && !halted_) gdb_->Stopped(11);  // SIGSEGV
      continue;
    }
    mcu_.iwdg().Sync();  // a run that ended at its time saw no access after it
    if (mcu_.ppb().reset_requested) Reset(false, "system reset request");
    else if (mcu_.iwdg().expired()) Reset(false, "independent watchdog");
    if (!config_.verbose)
      if (auto line = led_.Tick(SinceResetMs())) Log(*line);
    if (auto line = serial_->ErrorReport(TotalPs())) Log(*line);

    if (!config_.fast) {
      // Virtual time may run ahead of the wall clock by a little; beyond that the board waits,
      // and wakes early for host input. While a host talks those waits are a few microseconds,
      // shorter than it takes a sleeping process to be woken by input (tens of them, more on a
      // virtual machine whose idle CPUs halt): the board watches its inputs through them instead.
      const auto wall = std::chrono::steady_clock::now();
      const auto wall_ps =
          static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(wall - pace_wall_).count()) *
          1000ull;
      const std::uint64_t virt = mcu_.clock().NowPs() - pace_virtual_ps_;
      if (talking ? virt > wall_ps + kMaxAheadPs : virt + kQuietSlicePs >= wall_ps) {
        const std::uint64_t ps = talking ? virt - wall_ps : virt + kQuietSleepPs - wall_ps;
        host_ready = WaitForHost(std::chrono::nanoseconds(ps / 1000), slice, talking);
      } else if (wall_ps > virt + kMaxBehindPs) {
        pace_wall_ = wall;
        pace_virtual_ps_ = mcu_.clock().NowPs();
      }
    }
  }
}

}  // namespace vboard
