// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// kavrion-vboard: runs the bootloader image on a virtual Nucleo-F091RC.
#include <charconv>
#include <cmath>
#include <cstdio>
#include <exception>
#include <string>

#include <unistd.h>

#include <CLI/CLI.hpp>

#include "Host/vboard/board.h"
#include "Host/vboard/control.h"
#include "Host/vboard/signals.h"
#include "kvr_version.h"

namespace {

// The two brace markers in this text, {commands} and {max_line}, are plain strings that main looks
// up and replaces once each. Both must stay in the text: if a marker is gone, find returns npos
// and replace throws std::out_of_range, outside either try block of main.
constexpr const char* kFooter =
    R"(Control commands (standard input, or --control's socket; each line is answered with one line:
"ok", the answer, or "error: ..."):
{commands}

The run ends with quit, at the end of standard input (Ctrl-D, a closed pipe), unless --control is
given and standard input is /dev/null or closed (the socket is then the only way the board is
driven), and with --exit-with-parent when the process that started it ends. A control line is at most
{max_line} bytes: a longer one is refused and the rest of it dropped.

Output lines (standard output; times are virtual, since the last reset):
  serial: /dev/pts/N             USART2's terminal, once at the start
  can-slcan: /dev/pts/M          the slcan terminal
  can-socketcand: 127.0.0.1:P    with --can-socketcand
  gdb: 127.0.0.1:P               with --gdb
  led blinking at 100 ms from T / led steady on from T    (-v: every edge)
  user program started at T ms, reset handler 0x...
  reset (...), power cycle (...), button pressed, button released, power cut ...
  serial: line errors so far: ...    framing and parity errors at either end, at most every 100 ms
  stats: ...                     with --stats, at the end
  end of standard input: the run ends (...) / the parent process ended: the run ends
Faults and usage errors go to standard error, one line each.

The serial terminal is a wire: its host end runs at the rate, parity (odd) and stop bits (CSTOPB)
the client set (termios); where they differ from USART2's, each end samples the other's line at its
own format (framing and parity errors, garbage). Linux's pty keeps CS8 and clears PARENB whatever a
client sets, so even parity and 5 to 7 data bits do not show, and tcsendbreak reaches the board as
nothing: `serial break` sends a break.

Exit status:
  0   quit, --stop-after, the end of standard input or of the parent
  1   usage error (options, files, ports, a flash image, link or control socket in use)
  6   power cut
  130 Ctrl-C (SIGINT), 143 SIGTERM, 129 SIGHUP, in every state; the flash image is saved
  with --exit-on-fault (without it a fault is taken as the chip takes it):
  2   hard fault                  3   lock-up
  4   access to unmapped memory   5   flash access of the wrong width
)";

// A positive count or time, with a message that says so (CLI11's own names a 300-digit range).
CLI::Validator Positive(const char* what) {
  // CLI11 takes an empty returned string as acceptance and anything else as the error message. The
  // lambda copies only the pointer, so what must outlive the validator; the callers here pass
  // string literals.
  return CLI::Validator(
      [what](std::string& text) -> std::string {
        double v = 0;
        // from_chars ignores the locale and skips no leading blanks or plus sign. Comparing end
        // with the end of the text refuses trailing characters: for "100ms" it stops at the m, so
        // the text is refused although 100 was read.
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
        // Writing the test as !(v > 0) refuses NaN along with 0 and negative numbers, because
        // every comparison with NaN is false. The isfinite test is needed as well, since
        // from_chars accepts "inf". A number too large for a double, such as 1e400, is already
        // caught by ec.
        if (ec != std::errc() || end != text.data() + text.size() || !(v > 0) || !std::isfinite(v))
          return std::string("takes a positive number of ") + what + ", not '" + text + "'";
        return {};
      },
      "", "positive");
}

// A delay of 0 up to a minute, in ms, with a message that says so.
CLI::Validator DelayMs() {
  // Unlike Positive, this accepts 0, which stands for no delay. The "MS" argument is the type name
  // CLI11 shows beside the option in the help.
  return CLI::Validator(
      [](std::string& text) -> std::string {
        double v = 0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
        // The range is negated as a whole so that NaN fails it too; infinity fails the upper
        // bound. Both ends are included: 0 and 60000 pass, 60000.5 does not.
        if (ec != std::errc() || end != text.data() + text.size() || !(v >= 0 && v <= 60000))
          return "takes a delay of 0 to 60000 ms, not '" + text + "'";
        return {};
      },
      "MS", "delay");
}

// Puts two spaces before the first line and after each newline, so "a\nb" becomes "  a\n  b". A
// text that ends in a newline therefore ends in two extra spaces.
std::string Indented(const std::string& text) {
  std::string out = "  ";
  for (char c : text) {
    out += c;
    if (c == '\n') out += "  ";
  }
  return out;
}

}  // namespace

// Before its try, only a failed allocation can leave main, and terminate is the right end for that.
int main(int argc, char** argv) {  // NOLINT(bugprone-exception-escape)
  // The options below are bound to the fields of this object by reference, so it has to stay in
  // place until parse has run. An option that is not given leaves its field at the default from
  // BoardConfig.
  vboard::BoardConfig config;
  config.parent_pid = ::getppid();  // before anything else: the parent may go at any time
  CLI::App app{"Runs the Kavrion bootloader image on an emulated STM32F091RC (a virtual Nucleo-F091RC)."};
  std::string footer = kFooter;
  // Each marker is 10 characters long, braces included, which is the count given to replace. Both
  // replacements must come before app.footer, which is handed the finished text.
  footer.replace(footer.find("{commands}"), 10, Indented(vboard::kControlHelp));
  footer.replace(footer.find("{max_line}"), 10, std::to_string(vboard::kMaxControlLine));
  app.footer(footer);
  app.set_version_flag("--version", "kavrion-vboard " KVR_VERSION_STRING);
  // ExistingFile makes parse refuse a missing path or a directory, so such a mistake ends as a
  // usage error before any board is built.
  app.add_option("--firmware", config.firmware,
                 "ELF, HEX or BIN for the bootloader area (only that area is written); without it, the flash "
                 "image's own bootloader runs")
      ->check(CLI::ExistingFile);
  app.add_option("--preload", config.preload,
                 "an application (ELF, HEX; BIN from 0x08002800 is not taken) written into the user area with the "
                 "signature word, as after an update")
      ->check(CLI::ExistingFile);
  // There is no ExistingFile check here, unlike --firmware and --preload, because a path that does
  // not exist yet is a valid value: the image is then created.
  app.add_option("--flash-image", config.flash_image,
                 "the whole 256 KB flash, kept across runs (created erased) and locked while the board runs; "
                 "without it the flash lives in memory");
  app.add_flag("--fast", config.fast, "run free instead of pacing virtual time to the wall clock");
  app.add_option("--stop-after", config.stop_after_ms, "end the run after this much virtual time, in ms")
      ->check(Positive("milliseconds"));
  app.add_flag("--stats", config.stats,
               "print instructions, time, flash operations and the main-loop passes (a histogram of their cycles) at "
               "the end; only then are passes counted");
  app.add_flag("-v,--verbose", config.verbose, "log every LED edge and every flash operation");
  std::string trace;
  // With expected(0, 1) the option may stand alone, and then trace stays empty just as when the
  // option is absent. The option pointer is kept so that its count can tell the two cases apart
  // after parsing.
  auto* trace_opt = app.add_option("--trace", trace,
                                   "log peripheral register accesses and CAN frames, of all blocks or of those "
                                   "listed (--trace usart2,flash)")
                        ->expected(0, 1);
  // The initial value is what counts when --button is absent. IsMember lets only the two listed
  // words through, so the later comparison with "pressed" can treat anything else as released.
  std::string button = "released";
  app.add_option("--button", button, "the user button PC13 at power-on")->check(CLI::IsMember({"pressed", "released"}));
  app.add_option("--serial-link", config.serial_link,
                 "make this path a symbolic link to USART2's terminal (locked while the board runs)");
  app.add_option("--can-slcan-link", config.slcan_link,
                 "make this path a symbolic link to the slcan terminal (locked while the board runs)");
  app.add_option("--can-socketcand", config.socketcand_port, "serve socketcand on 127.0.0.1 at this port (0: any)")
      ->check(CLI::Range(0, 65535));
  // capture_default_str reads the variable's value at this moment for the help text, so the field
  // must already hold its default here.
  app.add_option("--can-socketcand-bitrate", config.socketcand_bitrate, "bit rate of the socketcand clients' bus")
      ->capture_default_str();
  // Kept as double so that fractions of a millisecond can be given; they are turned into whole
  // microseconds once parsing is done.
  double latency_ms = 0, jitter_ms = 0;
  app.add_option("--latency", latency_ms,
                 "delay every byte on the serial line and every frame between the CAN bus and its clients by this "
                 "many ms, each way, as a USB adapter, a Bluetooth link or a remote socketcand does")
      ->check(DelayMs());
  // Checked on its own, not together with --latency: 60000 for each passes, which asks for delays
  // of up to 120000 ms in total.
  app.add_option("--jitter", jitter_ms, "add up to this many ms more to each delay, at random (the order is kept)")
      ->check(DelayMs());
  app.add_option("--power-cut-after-flash-ops", config.power_cut_after, "cut power at the Nth flash operation")
      ->check(Positive("flash operations"));
  app.add_flag("--torn", config.torn, "power goes part way through that operation instead of just before it");
  app.add_option("--torn-seed", config.torn_seed,
                 "seed of what a cut part way through an operation leaves (which cells, where --torn cuts)")
      ->capture_default_str();
  app.add_option("--control", config.control_socket,
                 "also take control commands on this UNIX socket (0600, locked while the board runs); with "
                 "standard input from /dev/null, the socket alone drives the board");
  app.add_flag("--exit-with-parent", config.exit_with_parent,
               "end the run when the process that started the board ends (a script that crashed)");
  app.add_option("--gdb", config.gdb_port, "serve the GDB remote protocol on 127.0.0.1 at this port (0: any)")
      ->check(CLI::Range(0, 65535));
  // needs looks "--gdb" up by name among the options already added, so this line must stay below
  // the one that adds it. Parsing then refuses --gdb-wait without --gdb.
  app.add_flag("--gdb-wait", config.gdb_wait, "halt at the reset vector until the debugger continues")->needs("--gdb");
  app.add_flag("--exit-on-fault", config.exit_on_fault,
               "end the run at the first fault with its own status, instead of taking it as the chip does");
  app.add_flag("--hardware-watchdog", config.hardware_watchdog,
               "run with the option bytes' WDG_SW cleared: the independent watchdog runs from every reset and "
               "resets the chip unless the firmware refreshes it (about 0.4 s)");
  app.add_option("--record-flash-reads", config.flash_reads,
                 "at the end, write to this file the user area's bytes the run took as it found them (read, run "
                 "as code, programmed over before their page was erased) and the pages it erased");
  app.add_option("--vcd", config.vcd,
                 "record PA5, PC13, USART2 TX/RX, CAN TX/RX, flash BSY and the running program as a waveform "
                 "(Value Change Dump, on virtual time)");
  app.add_option("--pass-symbol", config.pass_symbol, "function whose entries delimit main-loop passes")
      ->capture_default_str();
  try {
    // CLI11 reports --help and --version by throwing too, so they also land in the catch below.
    // There app.exit prints the text or the error and returns 0 only for these successes; CLI11's
    // various nonzero codes are folded into kUsage.
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // --help is a success; every mistake on the command line has the one usage status.
    return app.exit(e) == 0 ? 0 : static_cast<int>(vboard::ExitStatus::kUsage);
  }
  config.button_pressed = button == "pressed";
  // Rounding rather than truncating keeps a product that lands just under a whole number from
  // losing a microsecond. 1.5 ms becomes 1500 us, while 0.0004 ms rounds to 0. DelayMs has limited
  // both values, so the result is at most 60,000,000 us.
  config.latency = {std::chrono::microseconds(std::llround(latency_ms * 1000)),
                    std::chrono::microseconds(std::llround(jitter_ms * 1000))};
  // --torn only changes how a cut happens, so without an operation to cut at it would have no
  // effect. The combination is refused here, before the board exists.
  if (config.torn && !config.power_cut_after) {
    std::fprintf(stderr, "kavrion-vboard: --torn needs --power-cut-after-flash-ops\n");
    return static_cast<int>(vboard::ExitStatus::kUsage);
  }
  try {
    // Parse also runs for a bare --trace, with an empty string; without the option config.trace
    // keeps its default. It sits inside the try so that an exception from it ends in one error
    // line and the usage status.
    if (trace_opt->count() != 0) config.trace = vboard::TraceFilter::Parse(trace);
    vboard::CatchStopSignals();
    // The board lives inside the try block, so when Run throws, its destructor has finished before
    // the handler prints. Exceptions from the constructor and from Run share one exit status,
    // kUsage.
    vboard::Board board(config);
    // The status is computed first and the board destroyed after it, so nothing the destructor
    // does can change the value returned.
    return static_cast<int>(board.Run());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kavrion-vboard: %s\n", e.what());
    return static_cast<int>(vboard::ExitStatus::kUsage);
  }
}
