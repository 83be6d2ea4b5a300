// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// kavrion: updates the application of boards that run the Kavrion bootloader, over serial or CAN.
#include <fmt/core.h>
#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <future>
#include <nlohmann/json.hpp>

#include "Host/cli/jobs.h"
#include "Host/cli/new_app.h"
#include "Host/cli/reporter.h"
#include "Host/image/image.h"
#include "Host/kavrion/errors.h"
#include "Host/kavrion/flash_map.h"
#include "Host/kavrion/link_address.h"
#include "MemoryMap/memory_map.h"
#include "kvr_version.h"

namespace {

using namespace kavrion;

// Turns one command line into one command and runs it on every board given, a thread per board.
// The helpers check numbers, links, ranges and images and throw BadInput, which main turns into an
// error message and status 1 before a link is opened. check, new-app and sign finish without a
// board; the other commands become a Job plus Settings that RunOnBoard applies to each link. A
// board is known by its place on the command line: the same index picks its link, its reset
// socket, its reporter line and its record. The records are then reduced to one exit status, and
// with --json to one object on standard output.
constexpr char kExitStatuses[] =
    "Exit status: 0 done; 1 usage or bad input (file, format, layout: nothing was sent); 2 no answer or link "
    "error; 3 the board refused a command (an XCP error); 4 verify found a difference; 130 interrupted.";

// Ceilings of the waits the user sets.
constexpr double kLongestWait = 3600, kLongestMonitor = 86400;

// SIGINT and SIGTERM share this handler and the flag, so a SIGTERM after a Ctrl-C counts as the
// second signal. The first one only raises the flag and returns. _exit may be called from a signal
// handler; it skips destructors and the flushing of stdio buffers.
void OnSignal(int) {
  if (interrupt_requested.exchange(true)) ::_exit(kExitInterrupted);  // a second Ctrl-C does not wait
}

void CatchSignals() {
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: a wait returns at once
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  // With SIGPIPE ignored, writing to a closed pipe or socket fails with EPIPE, which the writer
  // can handle, instead of ending the process.
  signal(SIGPIPE, SIG_IGN);
}

// Accepts the whole text or nothing: from_chars takes no leading space or plus sign, and anything
// left after the digits is refused. Leading zeros do not mean octal, so "010" is 10.
std::uint32_t Number(const std::string& text, const char* what) {
  std::uint64_t value = 0;
  // A bare "0x" is too short to count as hex; it is then read as decimal, stops at the x and is
  // refused.
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const char* first = text.data() + (hex ? 2 : 0);
  const auto [ptr, ec] = std::from_chars(first, text.data() + text.size(), value, hex ? 16 : 10);
  // The value is parsed in 64 bits so that one just past the range, such as 0x100000000, is seen
  // here and not cut to 0. A number too long even for 64 bits comes back as an error in ec.
  if (text.empty() || ec != std::errc{} || ptr != text.data() + text.size() || value > 0xFFFFFFFFu)
    throw BadInput(fmt::format("{} '{}' is not a number (decimal, or hex with 0x)", what, text));
  return static_cast<std::uint32_t>(value);
}

// A number of seconds from the command line: finite, not negative, and at most `ceiling`, so that
// every wait it sets ends.
double SecondsOption(const std::string& text, const char* option, double ceiling, const char* above) {
  double value = 0;
  // from_chars also reads "inf", "nan" and "-1" as doubles, hence the checks on the value besides
  // those on the syntax. "10s" stops at the s and is refused.
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc{} || ptr != text.data() + text.size() || !std::isfinite(value) || value < 0)
    throw BadInput(fmt::format("{} {}: expected a number of seconds, such as 10 or 2.5", option, text));
  // The ceiling itself is allowed. `above` ends the message with what the user can do instead.
  if (value > ceiling) throw BadInput(fmt::format("{} {}: at most {:.0f} s; {}", option, text, ceiling, above));
  return value;
}

// Only these exact lower-case words are accepted. "none" passes here because flash allows it; the
// verify command refuses it in main.
VerifyMode ParseVerify(const std::string& mode) {
  if (mode == "checksum") return VerifyMode::kChecksum;
  if (mode == "readback") return VerifyMode::kReadback;
  if (mode == "none") return VerifyMode::kNone;
  throw BadInput(fmt::format("--verify {}: expected checksum, readback or none", mode));
}

// Loads and checks an image against the board's memory map; every problem is a reason to send nothing.
image::Image LoadChecked(const std::string& path, const std::string& base) {
  // Without --base the loader gets nullopt, not 0, since 0 would be an address like any other. A
  // malformed --base is refused before the file is loaded.
  auto image = image::Load(path, base.empty() ? std::nullopt : std::optional(Number(base, "--base")));
  // An address that would be ignored is a sign the user means another file, or another place.
  if (!base.empty() && image.format != image::Format::Binary)
    throw BadInput(
        fmt::format("--base {}: {} is {}, which holds its own addresses; --base places a raw binary only: "
                    "leave it out",
                    base, path,
                    image.format == image::Format::Elf        ? "an ELF file"
                    : image.format == image::Format::IntelHex ? "Intel HEX"
                                                              : "an S-record file"));
  // All problems go into one message, a line each, so that the user can mend the image in one go.
  const auto problems = image::CheckLayout(image);
  if (!problems.empty()) {
    std::string text = fmt::format("{} cannot be flashed:", path);
    for (const auto& p : problems) text += "\n  " + p.message;
    throw BadInput(text);
  }
  return image;
}

// The board reads only memory: an address where the chip has none faults it, and a peripheral's
// register can change as it is read (a received byte is taken from the serial port).
void CheckInChipMemory(const char* command, std::uint32_t address, std::uint32_t size) {
  // A range of addresses from base, size bytes long; the name is for the error message.
  struct Area {
    const char* name;
    std::uint32_t base, size;
  };
  // The last entry is one range from the start of system memory to the end of the option bytes, so
  // whatever lies between the two is accepted as well.
  static constexpr Area kAreas[] = {
      {"the flash, seen at 0", 0, FLASH_SIZE},
      {"flash", FLASH_BASE, FLASH_SIZE},
      {"SRAM", SRAM_BASE, SRAM_SIZE},
      {"system memory and option bytes", SYSTEM_MEMORY_BASE,
       OPTION_BYTES_BASE + OPTION_BYTES_SIZE - SYSTEM_MEMORY_BASE},
  };
  // In 64 bits the end cannot wrap. In 32 bits, 0xFFFFFFF0 plus 0x20 bytes would end at 0x10 and
  // pass as part of the flash seen at 0. The callers refuse a size of 0 first, so end - 1 in the
  // message is the last byte asked for.
  const std::uint64_t end = std::uint64_t{address} + size;
  std::string areas;
  for (const Area& a : kAreas) {
    // The range must fit inside a single area; one that starts in one area and ends in another is
    // refused. `end` is one past the last byte, so a range may reach exactly to the area's end.
    if (address >= a.base && end <= std::uint64_t{a.base} + a.size) return;
    // Collects the areas that did not fit; the list is used only when none did.
    areas += fmt::format("{}0x{:08X}-0x{:08X} ({})", areas.empty() ? "" : ", ", a.base, a.base + a.size - 1, a.name);
  }
  throw BadInput(
      fmt::format("{}: 0x{:08X}-0x{:08X} ({} bytes) is not inside the chip's memory; give a range inside one "
                  "of: {}",
                  command, address, end - 1, size, areas));
}

// The highest status wins, so boards that ended with 0, 3 and 2 give 3. An interruption on one
// board decides the result whatever the others did.
int Combined(const std::vector<cli::BoardRecord>& records) {
  int status = kExitOk;
  for (const auto& r : records) {
    if (r.status == kExitInterrupted) return kExitInterrupted;
    status = std::max(status, r.status);
  }
  return status;
}

// Goes to standard error, which leaves standard output to the JSON object. `transfer` tells
// whether the command moved bytes worth a rate; without it a good board gets a plain "ok".
void Summary(const std::vector<cli::BoardRecord>& records, bool transfer) {
  // Starts at 4, the length of the heading "link", and grows to the longest link so that the
  // columns line up.
  std::size_t width = 4;
  for (const auto& r : records) width = std::max(width, r.link.size());
  std::fprintf(stderr, "\n%-*s  %-7s %9s %8s %7s %6s\n", static_cast<int>(width), "link", "result", "bytes", "time",
               "B/s", "bound");
  for (const auto& r : records) {
    // The rate is printed as 0 when no time was recorded, which avoids a division by zero. A
    // failed board shows the first line of its error only, to keep the table at one row per board.
    if (r.status == 0 && transfer)
      std::fprintf(stderr, "%-*s  %-7s %9llu %7.2fs %7.0f %6.3f\n", static_cast<int>(width), r.link.c_str(), "ok",
                   static_cast<unsigned long long>(r.bytes), r.seconds, r.seconds > 0 ? r.bytes / r.seconds : 0.0,
                   r.efficiency());
    else if (r.status == 0) std::fprintf(stderr, "%-*s  ok\n", static_cast<int>(width), r.link.c_str());
    else
      std::fprintf(stderr, "%-*s  failed (status %d): %s\n", static_cast<int>(width), r.link.c_str(), r.status,
                   r.error.substr(0, r.error.find('\n')).c_str());
  }
}

// The boards as the command line gives them, -p and --link alike.
std::vector<std::string> InCommandLineOrder(const CLI::App& app, const CLI::Option* link_opt,
                                            const std::vector<std::string>& links, const CLI::Option* port_opt,
                                            const std::vector<std::string>& ports) {
  std::vector<std::string> boards;
  // CLI11 keeps the values of the two options in separate lists, and parse_order names an option
  // once for each time it was given. One cursor per list merges them again: "-p A --link B -p C"
  // gives serial:A, B, serial:C. This needs each occurrence to bring exactly one value, which
  // expected(1) sees to in main.
  std::size_t next_link = 0, next_port = 0;
  for (const CLI::Option* opt : app.parse_order()) {
    if (opt == link_opt && next_link < links.size()) boards.push_back(links[next_link++]);
    else if (opt == port_opt && next_port < ports.size()) boards.push_back("serial:" + ports[next_port++]);
  }
  return boards;
}

// The control socket of each board, in the boards' order; none without --reset.
std::vector<std::string> VirtualBoardSockets(const std::vector<std::string>& resets, std::size_t boards) {
  std::vector<std::string> sockets;
  for (const auto& reset : resets) {
    // 7 is the length of "vboard:", so a prefix with no socket after it is refused too.
    if (reset.rfind("vboard:", 0) != 0 || reset.size() == 7)
      throw BadInput(fmt::format("--reset {}: expected vboard:SOCKET", reset));
    if (std::find(sockets.begin(), sockets.end(), reset.substr(7)) != sockets.end())
      throw BadInput(fmt::format("--reset {} is given twice: each board has a control socket of its own", reset));
    sockets.push_back(reset.substr(7));
  }
  // Sockets are matched to boards by position alone, so a count that differs would reset the wrong
  // board or none. No --reset at all is fine and gives an empty list.
  if (!sockets.empty() && sockets.size() != boards)
    throw BadInput(
        fmt::format("--reset is given {} for {} board{}: give one --reset vboard:SOCKET for each board, in "
                    "the order of their --link or -p",
                    sockets.size() == 1 ? std::string("once") : fmt::format("{} times", sockets.size()), boards,
                    boards == 1 ? "" : "s"));
  return sockets;
}

}  // namespace

// Before its try, only a failed allocation can leave main, and terminate is the right end for that.
int main(int argc, char** argv) {  // NOLINT(bugprone-exception-escape)
  CLI::App app{"kavrion: update, verify and read the application of boards that run the Kavrion bootloader"};
  app.footer(std::string(kExitStatuses) +
             "\nLinks: serial:PATH[@BAUD] (57600), socketcan:IFACE, slcan:PATH[@BITRATE] (500000), "
             "socketcand:HOST:PORT[/CHANNEL] (can0).");
  app.set_version_flag("--version", "kavrion " KVR_VERSION_STRING);
  // Exactly one command per run. The final else of the job selection and the command name in the
  // JSON output rely on it.
  app.require_subcommand(1);

  // Filled separately by the parser; once a command needs boards, `links` is replaced by the
  // merged list and `ports` is no longer used.
  std::vector<std::string> links, ports;
  std::vector<std::string> resets;
  std::string can_ids_text, reset_cmd;
  bool can_extended = false, quiet = false, json = false, trace = false;
  std::string wait_text;
  // One value each time, so that the boards' order on the command line can be told (--reset pairs with it).
  auto* link_opt = app.add_option("-l,--link", links, "link to a board; repeat it to work on several boards at once")
                       ->expected(1)
                       ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  auto* port_opt = app.add_option("-p,--port", ports, "short for --link serial:PATH")
                       ->expected(1)
                       ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  app.add_option("--can-ids", can_ids_text, "CAN identifiers TX:RX (to the board, from it), hex; default 667:7E1");
  app.add_flag("--can-extended", can_extended, "the CAN identifiers are extended (29 bits)");
  app.add_option("--wait", wait_text,
                 "keep trying to connect this many seconds (at most an hour), while you reset the board");
  app.add_option("--reset-cmd", reset_cmd,
                 "command that resets the board (e.g. through the debugger); the "
                 "bootloader's entry window is caught after it");
  app.add_option("--reset", resets,
                 "vboard:SOCKET resets a virtual board through its control socket; with several boards, once for "
                 "each, in the order the boards are given");
  app.add_flag("-q,--quiet", quiet, "only errors");
  app.add_flag("--json", json, "one JSON object on standard output at the end");
  app.add_flag("--trace", trace, "a timestamped line for every frame, on standard error");
  // Stays empty when --after is not given, which is how "as found" is told from an explicit
  // choice.
  std::string after_text;
  app.add_option("--after", after_text,
                 "start: start the application afterwards; stay: leave the bootloader running. Default: as "
                 "found (the application runs again if it was running); flash starts what it wrote")
      ->check(CLI::IsMember({"start", "stay"}));

  // Shared by the subcommands, which is possible because only one of them runs: flash, verify,
  // check and sign all fill image_path, and read, erase and checksum fill the address and length.
  std::string image_path, base, verify_mode = "checksum", out, addr_text, len_text;
  bool no_start = false;
  std::string monitor_text;
  auto* flash = app.add_subcommand("flash", "erase what the image needs, program it, verify it and start it");
  flash->add_option("IMAGE", image_path, "Intel HEX, S-record, ELF, or raw binary with --base")->required();
  flash->add_option("--base", base, "load address of a raw binary");
  flash->add_option("--verify", verify_mode, "checksum (default), readback or none");
  flash->add_flag("--no-start", no_start, "leave the board in the bootloader");
  // The value is optional, so whether --monitor was given has to be asked with count(); an empty
  // monitor_text alone does not tell.
  flash
      ->add_option("--monitor", monitor_text,
                   "after the start, show what the application sends on the serial "
                   "link, for SECONDS or until Ctrl-C")
      ->expected(0, 1);

  auto* verify = app.add_subcommand("verify", "compare the board's memory with an image");
  verify->add_option("IMAGE", image_path, "the image")->required();
  verify->add_option("--base", base, "load address of a raw binary");
  verify->add_option("--verify", verify_mode, "checksum (default) or readback");

  auto* read = app.add_subcommand("read", "read memory into a file (format from its extension)");
  read->add_option("ADDR", addr_text, "start address")->required();
  read->add_option("LEN", len_text, "number of bytes")->required();
  read->add_option("-o,--output", out, "file: .hex, .srec/.s19/.s28/.s37/.mot or .bin")->required();

  auto* erase = app.add_subcommand("erase", "erase the flash sectors a range touches");
  erase->add_option("ADDR", addr_text, "start address")->required();
  erase->add_option("LEN", len_text, "number of bytes")->required();

  auto* checksum = app.add_subcommand("checksum", "the board's 8-bit additive checksum over a range");
  checksum->add_option("ADDR", addr_text, "start address")->required();
  checksum->add_option("LEN", len_text, "number of bytes")->required();

  auto* info =
      app.add_subcommand("info", "what the bootloader reports, and whether the application's signature is valid");
  auto* start = app.add_subcommand("start", "start the application");
  start->add_option("--monitor", monitor_text, "show what the application sends, for SECONDS or until Ctrl-C")
      ->expected(0, 1);

  auto* check = app.add_subcommand("check", "check an image against the board's memory map (no board needed)");
  check->add_option("IMAGE", image_path, "the image")->required();
  check->add_option("--base", base, "load address of a raw binary");
  auto* sign = app.add_subcommand("sign", "write the image with the bootloader's signature word (no board needed)");
  sign->add_option("IMAGE", image_path, "the image")->required();
  sign->add_option("--base", base, "load address of a raw binary");
  sign->add_option("-o,--output", out, "the signed image")->required();

  std::string new_app_dir, kit_prefix;
  auto* new_app = app.add_subcommand("new-app", "write a new application project into DIR (no board needed)");
  new_app->add_option("DIR", new_app_dir, "the project's directory, new or empty; its name is the project's")
      ->required();
  new_app->add_option("--kit", kit_prefix, "the Kavrion installation to build against (default: this kavrion's)");

  // An empty filter returns all subcommands, not just the parsed ones. Falling through lets the
  // general options follow the command, as in "kavrion flash app.hex -p PORT".
  for (auto* sub : app.get_subcommands({})) sub->fallthrough();

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // --version comes this way as well; app.exit prints the text that was asked for.
    if (e.get_exit_code() == 0) return app.exit(e);  // --help
    if (argc == 1) {                                 // a bare "kavrion" is asking what it can do
      fmt::print(stderr, "{}", app.help());
      return kExitBadInput;
    }
    // A mistyped command is left over as an extra word; the parser would only miss a command.
    if (app.get_subcommands().empty()) {
      std::string names;
      for (const auto* sub : app.get_subcommands({})) names += (names.empty() ? "" : ", ") + sub->get_name();
      // Only a leftover word that does not look like an option is reported as a mistyped command.
      if (const auto left = app.remaining(); !left.empty() && left[0][0] != '-')
        fmt::print(stderr, "error: unknown command '{}'; the commands are {} (see --help)\n", left[0], names);
      else fmt::print(stderr, "error: no command given; the commands are {} (see --help)\n", names);
      return kExitBadInput;
    }
    // app.exit prints the parser's message. CLI11 has many exit codes of its own; they are folded
    // into the one for bad input so that they do not collide with the documented statuses.
    return app.exit(e) == 0 ? kExitOk : kExitBadInput;
  }

  CatchSignals();
  // --quiet wins over --trace, and --trace chooses plain output even on a terminal, since the
  // trace lines go to standard error too. It is standard error that is tested, so redirecting
  // standard output changes nothing here.
  const auto reporter_mode = quiet                   ? cli::Reporter::Mode::kQuiet
                             : trace                 ? cli::Reporter::Mode::kPlain
                             : isatty(STDERR_FILENO) ? cli::Reporter::Mode::kTerminal
                                                     : cli::Reporter::Mode::kPlain;
  try {
    if (check->parsed()) {
      const auto image = LoadChecked(image_path, base);
      std::uint64_t bytes = 0;
      for (const auto& s : image.segments) bytes += s.bytes.size();
      // Built as JSON once and used for both forms of output; the text form takes the strings back
      // out below.
      auto notes = nlohmann::json::array();
      for (const auto& n : image::SegmentNotes(image)) notes.push_back(n.message);
      if (json)
        fmt::print("{}\n",
                   nlohmann::json{
                       {"command", "check"}, {"image", image_path}, {"ok", true}, {"bytes", bytes}, {"notes", notes}}
                       .dump());
      else if (!quiet)
        fmt::print("{}: fine to flash, {} bytes in {} segment{}\n", image_path, bytes, image.segments.size(),
                   image.segments.size() == 1 ? "" : "s");
      std::fflush(stdout);  // the notes follow the verdict they belong to
      if (!json && !quiet)
        for (const auto& n : notes) fmt::print(stderr, "note: {}: {}\n", image_path, n.get<std::string>());
      return kExitOk;
    }
    if (new_app->parsed()) {
      const auto made = cli::WriteNewApp(new_app_dir, kit_prefix);
      std::string files;
      for (const auto& f : made.files) files += (files.empty() ? "" : ", ") + f;
      if (json)
        fmt::print("{}\n", nlohmann::json{{"command", "new-app"},
                                          {"ok", true},
                                          {"dir", made.dir},
                                          {"name", made.name},
                                          {"kit", made.kit_prefix},
                                          {"files", made.files}}
                               .dump());
      else if (!quiet)
        fmt::print(
            "created {} ({}) for the kit at {}; next:\n  cmake -S {} -B {}/build && cmake --build {}/build\n"
            "  kavrion flash {}/build/{}.hex -p PORT\n",
            made.dir, files, made.kit_prefix, made.dir, made.dir, made.dir, made.dir, made.name);
      return kExitOk;
    }
    if (sign->parsed()) {
      const auto image = LoadChecked(image_path, base);
      // The file is saved before anything is printed, so the success message appears only once
      // Save has returned. The signature word is worked out from the image as loaded, not from the
      // signed one.
      image::Save(image::Signed(image), out);
      const auto word = image::SignatureWord(image);
      if (json)
        fmt::print("{}\n",
                   nlohmann::json{
                       {"command", "sign"}, {"image", image_path}, {"output", out}, {"ok", true}, {"signature", word}}
                       .dump());
      else if (!quiet)
        fmt::print("{}: signature word 0x{:08X} at 0x{:08X}, written to {}\n", image_path, word,
                   flash::kSignatureAddress, out);
      return kExitOk;
    }

    // From here on a board's index in `links` is its identity, and the -p boards carry the
    // "serial:" prefix like any other link.
    links = InCommandLineOrder(app, link_opt, links, port_opt, ports);
    if (links.empty()) throw BadInput("no board given: use -p PATH or --link LINK (see --help)");
    // Every link is checked before the first one is opened, so a mistake in the last does not show
    // up after work on the others has begun.
    for (const auto& l : links) CheckLinkSpec(l);

    cli::Settings settings;
    settings.trace = trace;
    settings.after = after_text == "start"  ? cli::After::kStart
                     : after_text == "stay" ? cli::After::kStay
                                            : cli::After::kAsFound;
    // The start command has a fixed outcome, so even "--after start" is refused and not silently
    // ignored.
    if (start->parsed() && !after_text.empty()) throw BadInput("start: --after does not apply (start starts)");
    if (!wait_text.empty())
      settings.connect.wait_seconds =
          SecondsOption(wait_text, "--wait", kLongestWait, "reset the board within that, or run kavrion again");
    settings.connect.reset_command = reset_cmd;
    // Needs the merged list, since the number of sockets is compared with the number of boards.
    const std::vector<std::string> vboard_sockets = VirtualBoardSockets(resets, links.size());
    if (!can_ids_text.empty()) {
      // Splits at the first colon. A second one ends up in the RX part, which Number then refuses.
      const auto colon = can_ids_text.find(':');
      if (colon == std::string::npos) throw BadInput(fmt::format("--can-ids {}: expected TX:RX", can_ids_text));
      // Identifiers are hex with or without the prefix: "667" becomes "0x667". An empty side
      // becomes a bare "0x", which Number refuses.
      auto id = [&](std::string t) {
        if (t.rfind("0x", 0) != 0 && t.rfind("0X", 0) != 0) t = "0x" + t;
        return Number(t, "CAN identifier");
      };
      settings.can_ids = {id(can_ids_text.substr(0, colon)), id(can_ids_text.substr(colon + 1)), can_extended};
      // A standard identifier has 11 bits and an extended one 29. 800 is therefore refused unless
      // --can-extended is given.
      const std::uint32_t max_id = can_extended ? 0x1FFFFFFF : 0x7FF;
      if (settings.can_ids.to_board > max_id || settings.can_ids.from_board > max_id)
        throw BadInput(fmt::format("--can-ids {}: above the largest {} identifier 0x{:X}", can_ids_text,
                                   can_extended ? "extended" : "standard", max_id));
    } else {
      // --can-extended without --can-ids changes only the frame format; the identifiers keep their
      // defaults.
      settings.can_ids.extended = can_extended;
    }
    // Only flash and start define --monitor, and CLI11 throws when count() is asked about an
    // option the subcommand does not have. For any other command this looks at start, which was
    // not parsed and so counts 0.
    auto* monitor_on = flash->parsed() ? flash : start;
    if (monitor_on->count("--monitor") > 0) {
      settings.monitor = true;
      // Without a value monitor_seconds stays unset, and only the `monitor` flag says that
      // monitoring was asked for.
      if (!monitor_text.empty())
        settings.monitor_seconds = SecondsOption(monitor_text, "--monitor", kLongestMonitor,
                                                 "for longer, give --monitor alone, which runs until Ctrl-C");
      if (links.size() > 1) throw BadInput("--monitor works with one board");
      if (links.front().rfind("serial:", 0) != 0) throw BadInput("--monitor needs a serial link");
    }

    // Declared outside the branches because the job is built from a reference to it; in this scope
    // it outlives the threads that run the job.
    image::Image image;
    cli::Job job;
    // Stays null for the commands without a transfer line: erase, checksum, info and start.
    const char* verb = nullptr;
    if (flash->parsed()) {
      image = LoadChecked(image_path, base);
      if (no_start && settings.after == cli::After::kStart)
        throw BadInput("flash: --no-start and --after start contradict each other");
      // flash starts the application by default; either --no-start or "--after stay" turns that
      // off.
      job = cli::FlashJob(image, ParseVerify(verify_mode), !no_start && settings.after != cli::After::kStay, settings);
      verb = "wrote";
    } else if (verify->parsed()) {
      image = LoadChecked(image_path, base);
      const auto mode = ParseVerify(verify_mode);
      if (mode == VerifyMode::kNone) throw BadInput("verify --verify none would compare nothing");
      job = cli::VerifyJob(image, mode);
      verb = "verified";
    } else if (read->parsed()) {
      // There is a single output file, so a second board would have nowhere of its own to go.
      if (links.size() > 1) throw BadInput("read works with one board");
      const auto address = Number(addr_text, "ADDR"), size = Number(len_text, "LEN");
      if (size == 0) throw BadInput("read: LEN is 0");
      image::SaveFormat(out);  // a name that tells no format is refused before the board is read
      CheckInChipMemory("read", address, size);
      job = cli::ReadJob(address, size, out);
      verb = "read";
    } else if (erase->parsed()) {
      const auto address = Number(addr_text, "ADDR"), size = Number(len_text, "LEN");
      // Erasing is limited to the application area, a narrower rule than the one for read and
      // checksum. kUserEnd is one past the last address, hence the - 1 in the message.
      if (!flash::InUserArea(address, size))
        throw BadInput(fmt::format("erase: 0x{:08X}+0x{:X} is not inside the application area 0x{:08X}-0x{:08X}",
                                   address, size, flash::kUserStart, flash::kUserEnd - 1));
      job = cli::EraseJob(address, size);
    } else if (checksum->parsed()) {
      const auto address = Number(addr_text, "ADDR"), size = Number(len_text, "LEN");
      if (size == 0) throw BadInput("checksum: LEN is 0");
      CheckInChipMemory("checksum", address, size);
      job = cli::ChecksumJob(address, size);
    } else if (info->parsed()) {
      job = cli::InfoJob();
    } else {
      // Only start is left: check, new-app and sign have returned above, and the parser requires a
      // command.
      job = cli::StartJob(settings);
    }

    // Created after all checks of the input, and shared by every board's thread.
    cli::Reporter reporter(reporter_mode, !json && !quiet, links);
    std::vector<std::future<cli::BoardRecord>> running;
    // launch::async gives each board a thread at once; a deferred task would not run until get(),
    // one board after another. `i` is captured by value because the loop goes on changing it, the
    // rest by reference. Those references hold because `running` is declared after what they name,
    // and a future from std::async waits for its thread when destroyed. The same Job object serves
    // all threads, so what belongs to one board goes into its record.
    for (std::size_t i = 0; i < links.size(); ++i)
      running.push_back(std::async(std::launch::async, [&, i] {
        // Each thread changes its own copy, as the control socket differs from board to board.
        cli::Settings own = settings;
        if (!vboard_sockets.empty()) own.connect.vboard_socket = vboard_sockets[i];
        return cli::RunOnBoard(links[i], i, own, job, reporter);
      }));
    std::vector<cli::BoardRecord> records;
    records.reserve(running.size());
    // get() waits for each board in the order of `links`, not in the order they finish, so
    // records[i] belongs to links[i].
    for (auto& r : running) records.push_back(r.get());
    for (std::size_t i = 0; i < records.size(); ++i) {
      const auto& r = records[i];
      // Results are reported after the last board is done. flash has a verb, so the summary treats
      // it as a transfer, but it gets no transfer line here.
      if (r.status != 0) reporter.Error(i, r.hint.empty() ? r.error : fmt::format("{}\n  hint: {}", r.error, r.hint));
      else if (verb && !flash->parsed()) reporter.Notice(i, cli::TransferLine(r, verb));
    }
    reporter.Finish();
    // One board needs no table. --json does not suppress it, since it goes to standard error.
    if (records.size() > 1 && !quiet) Summary(records, verb != nullptr);
    const int status = Combined(records);
    if (json) {
      nlohmann::json out_json{
          {"command", app.get_subcommands().front()->get_name()}, {"ok", status == 0}, {"exit_status", status}};
      out_json["boards"] = nlohmann::json::array();
      for (const auto& r : records) out_json["boards"].push_back(r.ToJson());
      fmt::print("{}\n", out_json.dump());
    }
    return status;
  } catch (const BadInput& e) {
    // With --json a refused input still yields one object on standard output, with the error in
    // place of the command and its boards. The message goes to standard error in both cases, even
    // with --quiet.
    if (json) fmt::print("{}\n", nlohmann::json{{"ok", false}, {"exit_status", 1}, {"error", e.what()}}.dump());
    fmt::print(stderr, "error: {}\n", e.what());
    return kExitBadInput;
  } catch (const image::Error& e) {
    if (json) fmt::print("{}\n", nlohmann::json{{"ok", false}, {"exit_status", 1}, {"error", e.what()}}.dump());
    fmt::print(stderr, "error: {}\n", e.what());
    return kExitBadInput;
  }
}
