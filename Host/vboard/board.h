// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// The virtual Nucleo-F091RC: the chip model on the emulated core, its flash in a file, its serial
// line and CAN bus open to host software, its button and reset under a control channel, and
// virtual time paced to the wall clock unless it runs free.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <poll.h>

#include "Chip/chip.h"
#include "Host/vboard/can_bridge.h"
#include "Host/vboard/control.h"
#include "Host/vboard/emulator.h"
#include "Host/vboard/flash_file.h"
#include "Host/vboard/flash_reads.h"
#include "Host/vboard/latency.h"
#include "Host/vboard/gdb_server.h"
#include "Host/image/image.h"
#include "Host/vboard/led.h"
#include "Host/vboard/lock.h"
#include "Host/vboard/serial_bridge.h"
#include "Host/vboard/stats.h"
#include "Host/vboard/trace.h"
#include "Host/vboard/vcd.h"

namespace vboard {

struct BoardConfig {
  std::string firmware;  // empty: the flash image's own bootloader
  std::string preload;   // an application to write into the user area, signed
  std::string flash_image;
  bool fast = false;
  std::optional<double> stop_after_ms;
  bool stats = false;
  bool verbose = false;
  TraceFilter trace;
  bool button_pressed = false;
  std::string serial_link;
  std::string slcan_link;
  std::optional<unsigned> socketcand_port;  // 0: any free port
  std::uint32_t socketcand_bitrate = 500000;
  std::optional<unsigned> power_cut_after;
  bool torn = false;
  std::uint64_t torn_seed = 1;
  bool control_stdin = true;
  std::string control_socket;  // given, the end of standard input no longer ends the run
  bool exit_with_parent = false;
  int parent_pid = 0;  // the process that started the board, for exit_with_parent
  std::string pass_symbol = "BootTask";
  std::optional<unsigned> gdb_port;  // 0: any free port
  bool gdb_wait = false;
  std::string vcd;                 // a waveform file to write
  bool exit_on_fault = false;      // end the run at a fault (its own status) instead of taking it
  bool hardware_watchdog = false;  // the option bytes' WDG_SW cleared: the IWDG runs from reset
  std::string flash_reads;         // where to write what the run took from the user area's flash (flash_reads.h)
  Latency latency;                 // on the serial line and the CAN clients' side, each way
};

class Board {
 public:
  // Loads the firmware into the bootloader area of the flash image and opens the endpoints.
  // Throws std::runtime_error for what the user can mend (a file, a link, a port).
  explicit Board(const BoardConfig& config);
  ~Board();

  // Runs until quit, --stop-after, a fault, a power cut or a stop signal; the status is the process's.
  ExitStatus Run();

 private:
  void LoadImages();
  void Hook();
  void Reset(bool power_cycle, const char* why);
  void SetButton(bool pressed);
  bool HandleCommands();
  // A stop signal or the parent's end asks the run to end: the status, after its log line.
  std::optional<ExitStatus> EndAsked();
  void ServeDebugger();
  void HookVcd();
  void Resume();
  std::uint64_t NextStopCycle(std::uint64_t slice_ps);
  std::uint64_t CycleAt(std::uint64_t ps);
  // Whether the watchdog has reset a locked-up core (true) or its time has not come yet.
  bool WatchdogEndsLockUp();
  // Virtual time at this wall-clock moment: paced, the board runs a little ahead of it.
  std::uint64_t VirtualNowOnTheWallPs();
  // What the last power cut left unfinished, for its log line ("" between operations).
  std::string DescribeCut();
  // Waits for host input or a signal, at most timeout; true when something came. Watching, it
  // looks without sleeping.
  bool WaitForHost(std::chrono::nanoseconds timeout, std::uint64_t slice_ps, bool watch = false);
  double SinceResetMs() { return static_cast<double>(mcu_.clock().NowPs()) / 1e9; }
  std::uint64_t TotalPs() { return epoch_ps_ + mcu_.clock().NowPs(); }
  void Log(const std::string& line) const;
  ExitStatus Finish(ExitStatus status);

  BoardConfig config_;
  std::vector<std::unique_ptr<PathLock>> path_locks_;  // before what they guard is made, gone after it
  FlashFile flash_;
  chip::Chip mcu_;
  Emulator emu_;
  std::unique_ptr<SerialBridge> serial_;
  std::unique_ptr<CanBridge> can_;
  std::unique_ptr<GdbServer> gdb_;
  std::unique_ptr<VcdWriter> vcd_;
  std::vector<pollfd> host_fds_;  // kept between waits: the board waits some 100 000 times a second
  bool halted_ = false;
  bool locked_up_ = false;
  bool cut_torn_by_control_ = false;
  Control control_;
  std::optional<PassStats> passes_;
  std::optional<kavrion::image::Image> firmware_image_;
  std::optional<FlashReads> flash_reads_;

  std::uint64_t epoch_ps_ = 0;  // virtual time before the last reset
  std::uint64_t cycles_before_reset_ = 0;
  bool power_cut_ = false;
  std::optional<double> last_led_toggle_ms_;
  LedWatch led_;
  std::chrono::steady_clock::time_point wall_start_;
  std::chrono::steady_clock::time_point pace_wall_;
  std::uint64_t pace_virtual_ps_ = 0;
};

}  // namespace vboard
