// kavrion-vboard: runs the bootloader image on a virtual Nucleo-F091RC.
#include <cstdio>
#include <exception>

#include <CLI/CLI.hpp>

#include "Host/vboard/board.h"

int main(int argc, char** argv) {
  vboard::BoardConfig config;
  CLI::App app{"Runs the Kavrion bootloader image on an emulated STM32F091RC (a virtual Nucleo-F091RC)."};
  app.add_option("--firmware", config.firmware, "ELF, HEX or BIN for the bootloader area")
      ->required()
      ->check(CLI::ExistingFile);
  app.add_option("--flash-image", config.flash_image,
                 "the whole 256 KB flash, kept across runs (created erased); without it the flash lives in memory");
  app.add_flag("--fast", config.fast, "run free instead of pacing virtual time to the wall clock");
  app.add_option("--stop-after", config.stop_after_ms, "end the run after this much virtual time, in ms")
      ->check(CLI::PositiveNumber);
  app.add_flag("--stats", config.stats, "print instructions, time, flash operations and main-loop passes at the end");
  app.add_flag("--trace", config.trace, "log every peripheral access and CAN frame");
  std::string button = "released";
  app.add_option("--button", button, "the user button PC13 at power-on")->check(CLI::IsMember({"pressed", "released"}));
  app.add_option("--serial-link", config.serial_link, "make this path a symbolic link to USART2's terminal");
  app.add_option("--can-slcan-link", config.slcan_link, "make this path a symbolic link to the slcan terminal");
  app.add_option("--can-socketcand", config.socketcand_port, "serve socketcand on 127.0.0.1 at this port (0: any)")
      ->check(CLI::Range(0, 65535));
  app.add_option("--can-socketcand-bitrate", config.socketcand_bitrate, "bit rate of the socketcand clients' bus")
      ->capture_default_str();
  app.add_option("--power-cut-after-flash-ops", config.power_cut_after, "cut power at the Nth flash operation")
      ->check(CLI::PositiveNumber);
  app.add_flag("--torn", config.torn, "the cut operation is left half done");
  app.add_option("--control", config.control_socket, "also take control commands on this UNIX socket");
  app.add_option("--pass-symbol", config.pass_symbol, "function whose entries delimit main-loop passes")
      ->capture_default_str();
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // --help is a success; every mistake on the command line has the one usage status.
    return app.exit(e) == 0 ? 0 : static_cast<int>(vboard::ExitStatus::kUsage);
  }
  config.button_pressed = button == "pressed";
  if (config.torn && !config.power_cut_after) {
    std::fprintf(stderr, "kavrion-vboard: --torn needs --power-cut-after-flash-ops\n");
    return static_cast<int>(vboard::ExitStatus::kUsage);
  }
  try {
    vboard::Board board(config);
    return static_cast<int>(board.Run());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kavrion-vboard: %s\n", e.what());
    return static_cast<int>(vboard::ExitStatus::kUsage);
  }
}
