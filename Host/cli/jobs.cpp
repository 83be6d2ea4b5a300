// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
#include "Host/cli/jobs.h"

#include <fmt/core.h>

#include "Host/kavrion/errors.h"
#include "Host/kavrion/flash_map.h"
#include "Host/kavrion/ident.h"
#include "Host/kavrion/master.h"
#include "MemoryMap/boot_ident.h"

namespace kavrion::cli {

namespace {

using Seconds = std::chrono::duration<double>;

// Takes one board from opening its link to a finished record of the outcome. RunOnBoard connects,
// trying other line rates on a serial link that names none, and hands the board to a job made by
// one of the factories below. The job does its work, fills in the record and talks to the user
// through the reporter. The key "after" in the record's details ties the two together: a job that
// sets it has settled whether the application runs, and otherwise RunOnBoard calls LeaveBoard once
// the job succeeds or finds a mismatch. The failures named in RunOnBoard's handlers become an exit
// status with a message.
double Since(Clock::time_point t) { return Seconds(Clock::now() - t).count(); }

// What the application prints, from what came with the start on, until the time is up or Ctrl-C.
void Monitor(Link& link, const std::string& first_output, double seconds, Reporter& reporter, std::size_t index) {
  // A link without text returns before first_output is printed.
  if (!link.CarriesText()) return;
  reporter.Notice(index, seconds > 0 ? fmt::format("monitoring the application for {:.0f} s", seconds)
                                     : "monitoring the application (Ctrl-C ends)");
  reporter.Output(first_output);
  // Zero seconds or less means no time limit. The end is then the largest time point, which is
  // only compared and never added to, so it can't overflow.
  const auto end = seconds > 0 ? Clock::now() + std::chrono::duration_cast<Clock::duration>(Seconds(seconds))
                               : Clock::time_point::max();
  try {
    while (Clock::now() < end) {
      // Reading in slices of at most 200 ms brings the loop back to its time check even when the
      // application prints nothing. The last slice is cut to the end: with 50 ms left it waits 50
      // ms.
      const auto slice = std::min(end, Clock::now() + std::chrono::milliseconds(200));
      if (auto text = link.ReadText(slice)) reporter.Output(*text);
    }
  } catch (const Interrupted&) {
    // Handled here, the interruption doesn't reach RunOnBoard, which would mark the run as
    // interrupted although the start succeeded.
    interrupt_requested = false;  // Ctrl-C ends the monitor, which is how it is meant to end
  }
}

// Sets "after" whether or not the start succeeds, so RunOnBoard doesn't follow it with a second
// start through LeaveBoard. A refused start is put in the record rather than thrown.
void StartAndMonitor(Board& board, BoardRecord& record, Reporter& reporter, std::size_t index,
                     const Settings& settings) {
  const auto result = board.Start(settings.monitor);
  record.details["started"] = result.started;
  record.details["after"] = result.started ? "started" : "stayed";
  if (!result.started) {
    record.status = kExitRefused;
    record.error = "the bootloader did not start the application";
    // This general hint is stored before the board is asked, so it is still there if the question
    // below fails in one of the three ways caught.
    record.hint = "its signature did not check out, or the board's start pin (PC13, the user button) is held low";
    // The bootloader stays and answers: its signature tells which of the two held the start back.
    try {
      const BoardInfo info = board.Info();
      record.details["application_valid"] = info.application_valid;
      if (info.application_valid)
        record.hint =
            "the application's signature is valid, so the user button B1 (PC13) is held down: release it and run "
            "kavrion start again";
      else
        record.hint = fmt::format(
            "the application's signature does not check out (0x{:08X} at 0x{:08X} does not match its vector "
            "table): flash the application again",
            info.signature, flash::kSignatureAddress);
    } catch (const NoAnswer&) {
      // Without the answers the generic hint stands; the refusal is what counts.
    } catch (const xcp::ProtocolError&) {
    } catch (const xcp::Refused&) {
    }
    return;
  }
  reporter.Notice(index, "application started");
  // Without a configured time the monitor gets 0 and runs until Ctrl-C. It also gets the output
  // collected during the start, so the first lines aren't lost.
  if (settings.monitor)
    Monitor(board.master().link(), result.output, settings.monitor_seconds.value_or(0), reporter, index);
}

// The line rates the firmware tree builds the bootloader for besides the default 57600; a board
// flashed with one of them answers nothing at the default. Each is tried this long.
constexpr std::uint32_t kOtherLineRates[] = {115200, 460800, 921600};
constexpr double kRateProbeSeconds = 0.6;

// A prefix test and a search for the rate mark: "serial:port" passes, while "serial:port@115200"
// doesn't, because a rate that was asked for must not be replaced by guesses.
bool SerialWithoutRate(const std::string& spec) {
  return spec.rfind("serial:", 0) == 0 && spec.find('@') == std::string::npos;
}

// After a command that leaves the choice to --after: starts the application, or says why not. A
// command that found the image to differ has left the board as it was, and is still its outcome.
void LeaveBoard(Board& board, Reached reached, After after, BoardRecord& record, Reporter& reporter,
                std::size_t index) {
  // Any way of reaching the board other than finding the bootloader already resident counts as a
  // running application.
  const bool was_running = reached != Reached::kResident;
  // kStay stays in every case, kAsFound only when the bootloader was found running. With kStart,
  // or with kAsFound and an application that was running, control goes on to the start.
  if (after == After::kStay || (after == After::kAsFound && !was_running)) {
    record.details["after"] = "stayed";
    reporter.Notice(index, after == After::kStay ? "left in the bootloader (--after stay)"
                                                 : "left in the bootloader, which was running when found");
    return;
  }
  const auto result = board.Start(false);
  record.details["after"] = result.started ? "started" : "stayed";
  if (result.started) {
    reporter.Notice(index, after == After::kStart ? "application started (--after start)"
                                                  : "application started again, as it was running when found");
  } else if (after == After::kStart && record.status == kExitOk) {
    // Only a start asked for with --after start can turn a good result into a refusal. A record
    // already marked as a mismatch keeps that status.
    record.status = kExitRefused;
    record.error = "the bootloader did not start the application (--after start)";
    record.hint = "its signature did not check out, or the board's start pin (PC13, the user button) is held low";
  } else {
    // Here the failed start is only reported and the status stays as it was, since the command
    // itself has done its work.
    reporter.Notice(index,
                    "left in the bootloader: the application, running when found, does not start now (its "
                    "signature does not check out, or the start pin is held low)");
  }
}

}  // namespace

nlohmann::json BoardRecord::ToJson() const {
  nlohmann::json j = details;
  j["link"] = link;
  j["ok"] = status == 0;
  j["status"] = status;
  // The error and hint keys are left out when empty, so a reader must test for them before use.
  if (!error.empty()) j["error"] = error;
  if (!hint.empty()) j["hint"] = hint;
  j["seconds"] = seconds;
  j["connect_seconds"] = connect_seconds;
  j["bytes"] = bytes;
  // A record that failed before any time was measured has 0 seconds; the test keeps the division
  // from giving a value JSON can't hold.
  j["bytes_per_second"] = seconds > 0 ? bytes / seconds : 0;
  j["line_seconds"] = line_seconds;
  j["flash_seconds"] = flash_seconds;
  j["host_seconds"] = host_seconds;
  j["bound_seconds"] = bound();
  j["efficiency"] = efficiency();
  j["faster_than_bound"] = faster_than_bound();
  j["requests"] = requests;
  j["retries"] = retries;
  j["restarts"] = restarts;
  return j;
}

std::string TransferLine(const BoardRecord& r, const char* verb) {
  // A transfer that beats the bound gets its own sentence, naming the bound instead of a fraction
  // of it.
  if (r.faster_than_bound())
    return fmt::format(
        "{} {} bytes in {:.2f} s, {:.0f} B/s, faster than the link's bound ({:.2f} s: line {:.2f} s, flash {:.2f} s)",
        verb, r.bytes, r.seconds, r.bytes / r.seconds, r.bound(), r.line_seconds, r.flash_seconds);
  return fmt::format(
      "{} {} bytes in {:.2f} s, {:.0f} B/s, {:.3f} of the link's bound ({:.2f} s: line {:.2f} s, flash "
      "{:.2f} s)",
      verb, r.bytes, r.seconds, r.seconds > 0 ? r.bytes / r.seconds : 0.0, r.efficiency(), r.bound(), r.line_seconds,
      r.flash_seconds);
}

// Returns a record for each failure type handled at the end; an exception of another type passes
// through to the caller. The nested handlers inside save what only the live board knows before the
// outer ones write the message.
BoardRecord RunOnBoard(const std::string& link_spec, std::size_t index, const Settings& settings, const Job& job,
                       Reporter& reporter) {
  BoardRecord record;
  // The spec as typed stands in until the link is open, so a failed opening still names its board.
  record.link = link_spec;
  try {
    auto link = OpenLink(link_spec, settings.can_ids);
    record.link = link->Name();
    if (const auto warning = link->Warning(); !warning.empty()) reporter.Notice(index, "warning: " + warning);
    Master::Trace trace;
    TraceWords words;
    if (settings.trace)
      trace = [&reporter, &words](const Link& l, const char* dir, std::span<const std::uint8_t> b) {
        reporter.Trace(l, dir, b, words.Describe(dir, b, l.CarriesText()));
      };
    // Declared after link, trace and words, the master is destroyed before them. The trace
    // callback holds a reference to words, so that order has to stay. Without settings.trace the
    // callback is empty.
    auto master = std::make_unique<Master>(*link, trace);
    const auto connect_start = Clock::now();
    const auto notice = [&](const std::string& s) { reporter.Notice(index, s); };
    std::optional<Connection> found;
    try {
      found = ConnectBoard(*master, settings.connect, notice);
    } catch (const NoAnswer&) {
      // A link that isn't serial, or whose rate the user named, gets no second try; the NoAnswer
      // goes on to the outer handler.
      if (!SerialWithoutRate(link_spec)) throw;
      reporter.Notice(index, "no answer at 57600 baud; trying the other line rates the bootloader is built for");
      // The probes use default connect options with a short wait, not settings.connect.
      ConnectOptions probe;
      probe.probe_seconds = kRateProbeSeconds;
      // The master works on the link, so it goes first. Both must be gone before the loop opens
      // the same port again.
      master.reset();  // the port is opened anew, at each rate
      link.reset();
      for (const std::uint32_t rate : kOtherLineRates) {
        // Both objects belong to one pass of the loop: when a rate fails they are destroyed, which
        // lets go of the port before the next rate is tried.
        auto other = OpenLink(fmt::format("{}@{}", link_spec, rate), settings.can_ids);
        auto other_master = std::make_unique<Master>(*other, trace);
        try {
          found = ConnectBoard(*other_master, probe, notice);
        } catch (const NoAnswer&) {
          continue;
        } catch (const Unsupported&) {
          continue;  // noise read at the wrong rate
        }
        // Moving the owners leaves the objects where they are, so the master still refers to the
        // right link, and both outlive the loop.
        master = std::move(other_master);
        link = std::move(other);
        record.link = link->Name();
        reporter.Notice(
            index, fmt::format("the bootloader answers at {} baud; name the rate next time: {}", rate, link->Name()));
        break;
      }
      // Rethrows the NoAnswer of the first attempt, at the default rate, since the handlers inside
      // the loop have ended by now.
      if (!found) throw;
    }
    // A copy for the rest of the run; info refers into it, and the board is built from it.
    const Connection connection = *found;
    const auto& info = connection.info;
    // Counted from before the first attempt, so time spent trying other rates is included.
    record.connect_seconds = Since(connect_start);
    // The round trip beyond the line time of its frames, as measured when connecting.
    record.details["round_trip_latency_seconds"] = master->latency().count();
    record.details["reached"] = ReachedName(connection.reached);
    reporter.Notice(index, fmt::format("connected: {} (MAX_CTO {}, MAX_DTO {})", ReachedText(connection), info.max_cto,
                                       info.max_dto));
    Board board(*master, info);
    // Connecting has already used line time and requests. The starting values are subtracted
    // later, so only the work counts: 12 requests before and 50 at the end are recorded as 38.
    const double line_before = master->line_seconds();
    const auto requests_before = master->requests();
    const auto work_start = Clock::now();
    try {
      job(board, record, reporter, index);
      // A job that failed by status, or that has decided about the application itself, is left
      // alone. Otherwise the --after choice is applied here, inside the try, so a failure in it is
      // recorded like one in the job.
      if (record.status == kExitOk && !record.details.contains("after"))
        LeaveBoard(board, connection.reached, settings.after, record, reporter, index);
    } catch (const Mismatch&) {
      // The status is set before LeaveBoard runs, because LeaveBoard tests it and would otherwise
      // report a failed start in place of the mismatch. The exception is then thrown on for the
      // outer handler to add the message.
      record.status = kExitMismatch;
      if (!record.details.contains("after"))
        LeaveBoard(board, connection.reached, settings.after, record, reporter, index);
      record.restarts = board.restarts();
      throw;
    } catch (...) {
      // The board ends with this scope, so its restart count is saved before the exception leaves.
      // The application isn't started on this path.
      record.restarts = board.restarts();
      throw;
    }
    // Zero means the job didn't measure for itself. FlashJob does, and its figures must not be
    // replaced by ones that take in the start and the monitor.
    if (record.seconds == 0) record.seconds = Since(work_start);
    if (record.line_seconds == 0) record.line_seconds = master->line_seconds() - line_before;
    record.flash_seconds = board.flash_seconds();
    record.requests = master->requests() - requests_before;
    // Retries are taken from the master as they stand, with no starting value subtracted, unlike
    // the requests above.
    record.retries = master->retries();
    record.restarts = board.restarts();
  } catch (const Interrupted&) {
    // No start is attempted after an interruption, which is what the hint tells the user.
    record.status = kExitInterrupted;
    record.error = "interrupted";
    record.hint =
        "the board stays in its bootloader (an erase under way goes on for a few seconds, and the next run "
        "waits for it); run the update again to complete it";
  } catch (const BadInput& e) {
    record.status = kExitBadInput;
    record.error = e.what();
  } catch (const image::Error& e) {
    record.status = kExitBadInput;
    record.error = e.what();
  } catch (const LinkError& e) {
    // A link that fails, a silent board, an unsupported one and a broken protocol exchange share
    // this exit status; the message and hint tell them apart.
    record.status = kExitNoAnswer;
    record.error = e.what();
  } catch (const NoAnswer& e) {
    record.status = kExitNoAnswer;
    record.error = e.what();
  } catch (const Unsupported& e) {
    record.status = kExitNoAnswer;
    record.error = e.what();
    record.hint =
        "kavrion programs boards that declare XCP protocol version 1 with programming, Intel byte order and "
        "packets of 8 bytes or more that the link carries; check that the link reaches the board you mean";
  } catch (const xcp::ProtocolError& e) {
    record.status = kExitNoAnswer;
    record.error = fmt::format("{}: {}", record.link, e.what());
    record.hint = "the line may be disturbed, or another program uses it";
  } catch (const xcp::Refused& e) {
    record.status = kExitRefused;
    record.error = fmt::format("{}: {}", record.link, e.what());
    // The hint depends on both the refused command and the error code.
    record.hint = xcp::ErrorHint(e.command(), e.code());
  } catch (const Mismatch& e) {
    record.status = kExitMismatch;
    record.error = e.what();
  }
  return record;
}

// The job keeps a reference to the image, so the caller must keep the image alive until the job
// has run; the settings are copied. Flashing, verifying and starting run in that order, and an
// exception from one skips the rest, so an image that failed its check isn't started from here.
Job FlashJob(const image::Image& image, VerifyMode verify, bool start, const Settings& settings) {
  return [&image, verify, start, settings](Board& board, BoardRecord& record, Reporter& reporter, std::size_t index) {
    const auto begin = Clock::now();
    // The counters run on over the life of the master, so the job notes them first and records the
    // differences.
    const double line_before = board.master().line_seconds();
    const double host_before = board.master().host_seconds();
    auto progress = [&](const Progress& p) { reporter.Update(index, p); };
    board.Flash(image, progress, [&](const std::string& why) {
      // If flashing restarts more than once, the record keeps the last reason, while each one is
      // shown as a notice.
      record.details["restarted_because"] = why;
      reporter.Notice(index, "warning: " + why);
    });
    board.Verify(image, verify, progress);
    // Measured before the start, so waiting for the application or monitoring it doesn't lower the
    // transfer rate.
    record.seconds = Since(begin);
    record.line_seconds = board.master().line_seconds() - line_before;
    record.host_seconds = board.master().host_seconds() - host_before;
    record.flash_seconds = board.flash_seconds();
    std::uint64_t bytes = 0;
    // Only bytes held in segments count, not gaps between them: segments of 1024 and 512 bytes
    // give 1536.
    for (const auto& s : image.segments) bytes += s.bytes.size();
    record.bytes = bytes;
    record.details["image"] = image.path;
    record.details["verify"] = verify == VerifyMode::kNone       ? "none"
                               : verify == VerifyMode::kReadback ? "readback"
                                                                 : "checksum";
    reporter.Notice(index, TransferLine(record, "wrote"));
    if (start) {
      StartAndMonitor(board, record, reporter, index, settings);
    } else {
      // Setting this makes RunOnBoard skip LeaveBoard, so the --after choice has no effect on a
      // successful flash.
      record.details["after"] = "stayed";
      reporter.Notice(index, "left in the bootloader, as asked");
    }
  };
}

// Holds the image by reference, as FlashJob does. It leaves "after" unset, so the board is put
// back as --after says, whether the image matches or a Mismatch is thrown.
Job VerifyJob(const image::Image& image, VerifyMode mode) {
  return [&image, mode](Board& board, BoardRecord& record, Reporter& reporter, std::size_t index) {
    board.Verify(image, mode, [&](const Progress& p) { reporter.Update(index, p); });
    // Reached only when the check didn't throw, so a failed one records no bytes.
    for (const auto& s : image.segments) record.bytes += s.bytes.size();
    record.details["image"] = image.path;
    reporter.Notice(index, fmt::format("{} matches the board", image.path));
  };
}

// Capturing by value copies the file name too, although it came in as a reference, so the job may
// run after the caller's string is gone.
Job ReadJob(std::uint32_t address, std::uint32_t size, const std::string& out) {
  return [=](Board& board, BoardRecord& record, Reporter& reporter, std::size_t index) {
    auto bytes = board.Read(address, size, [&](const Progress& p) { reporter.Update(index, p); });
    // Taken before the bytes are moved into the image below, after which the vector can't be
    // relied on to keep its size.
    record.bytes = bytes.size();
    image::Image image;
    image.segments = {{address, std::move(bytes)}};
    image.path = out;
    image::Save(image, out);
    record.details["file"] = out;
    record.details["address"] = address;
    // The printed end is the last byte read: 0x400 bytes from 0x1000 show as
    // 0x00001000-0x000013FF.
    reporter.Notice(index, fmt::format("read 0x{:08X}-0x{:08X} into {}", address, address + size - 1, out));
  };
}

// Leaves "after" unset. When the erase stopped an application that was running, the default path
// in LeaveBoard tries to start it and reports that it can't.
Job EraseJob(std::uint32_t address, std::uint32_t size) {
  return [=](Board& board, BoardRecord& record, Reporter& reporter, std::size_t index) {
    // The bootloader takes the signature away when an erase changes the application: pages it
    // left empty do not.
    const bool signed_before = board.Info().application_valid;
    // The board returns the range it erased; the record, the page count and the message use that
    // one rather than the range asked for.
    const Range erased = board.Erase(address, size);
    const bool signed_after = board.Info().application_valid;
    record.details["erased"] = {{"address", erased.address}, {"size", erased.size}};
    // True only when this erase made the difference: a board without a valid application
    // beforehand gives no warning.
    record.details["application_stopped"] = signed_before && !signed_after;
    const std::uint32_t pages = erased.size / flash::kPageSize;
    reporter.Result(fmt::format("erased 0x{:08X}-0x{:08X} ({} page{})", erased.address, erased.end() - 1, pages,
                                pages == 1 ? "" : "s"));
    if (signed_before && !signed_after)
      reporter.Notice(index,
                      "warning: the erase took pages of the application, which will not start until it is "
                      "flashed again");
  };
}

Job ChecksumJob(std::uint32_t address, std::uint32_t size) {
  return [=](Board& board, BoardRecord& record, Reporter& reporter, std::size_t) {
    const std::uint8_t sum = board.Checksum(address, size);
    // Stored as a number but shown in hexadecimal: a sum of 10 is 10 in the record and 0x0A on
    // screen.
    record.details["checksum"] = sum;
    reporter.Result(fmt::format("0x{:02X}", sum));
  };
}

Job InfoJob() {
  return [](Board& board, BoardRecord& record, Reporter& reporter, std::size_t) {
    // Asked once, so the record and the text below describe the same moment.
    const BoardInfo i = board.Info();
    // An image without a readable record isn't an error: the result is empty, and both outputs
    // then say that the bootloader isn't identified.
    const auto ident = ParseBootIdent(board.Read(BOOT_IDENT_ADDR, BOOT_IDENT_SIZE, {}));
    if (ident)
      record.details["bootloader"] = {{"identified", true},
                                      {"version", ident->version},
                                      {"variant", ident->variant},
                                      {"build_id", ident->build_id},
                                      {"rs232_baudrate", ident->rs232_baudrate},
                                      {"can_bitrate", ident->can_bitrate},
                                      {"can_request_id", ident->can_rx_id},
                                      {"can_response_id", ident->can_tx_id},
                                      {"features", ident->features}};
    else record.details["bootloader"] = {{"identified", false}};
    record.details["station_id"] = i.station_id;
    record.details["connect"] = {{"resource", i.connect.resource},
                                 {"comm_mode_basic", i.connect.comm_mode_basic},
                                 {"max_cto", i.connect.max_cto},
                                 {"max_dto", i.connect.max_dto},
                                 {"protocol_layer_version", i.connect.protocol_version},
                                 {"transport_layer_version", i.connect.transport_version}};
    record.details["status"] = {{"session_status", i.status.session_status},
                                {"protection", i.status.protection},
                                {"configuration_id", i.status.configuration_id}};
    record.details["program_start"] = {{"comm_mode_pgm", i.program_start.comm_mode_pgm},
                                       {"max_cto_pgm", i.program_start.max_cto_pgm},
                                       {"max_bs_pgm", i.program_start.max_bs_pgm},
                                       {"min_st_pgm", i.program_start.min_st_pgm},
                                       {"queue_size_pgm", i.program_start.queue_size_pgm}};
    record.details["application"] = {{"valid", i.application_valid},
                                     {"initial_sp", i.initial_sp},
                                     {"reset_handler", i.reset_handler},
                                     {"signature", i.signature}};
    std::string text;
    if (ident) {
      text += fmt::format("bootloader        Kavrion {}, {}, build id {}\n", ident->version, ident->variant,
                          ident->build_id);
      // A rate of 0 leaves that link out. With both present the list reads "serial 57600 baud, CAN
      // 500 kbit/s" and the CAN identifiers, 500000 being divided by 1000; with neither it reads
      // "none".
      std::string links;
      if (ident->rs232_baudrate) links += fmt::format("serial {} baud", ident->rs232_baudrate);
      if (ident->can_bitrate)
        links += fmt::format("{}CAN {} kbit/s (requests 0x{:X}, responses 0x{:X})", links.empty() ? "" : ", ",
                             ident->can_bitrate / 1000, ident->can_rx_id, ident->can_tx_id);
      text += fmt::format("links             {}\n", links.empty() ? "none" : links);
      std::string features;
      // The separator goes in front of each feature but the first, so none trails at the end.
      for (const auto& f : ident->features) features += (features.empty() ? "" : ", ") + f;
      text += fmt::format("features          {}\n", features);
    } else {
      text += fmt::format("bootloader        no identification record at 0x{:08X}: a build from before it had one\n",
                          BOOT_IDENT_ADDR);
    }
    text += fmt::format("station id        {}\n", i.station_id);
    text += fmt::format("resources         0x{:02X}{}\n", i.connect.resource,
                        i.connect.resource & xcp::kResourcePgm ? " (programming)" : "");
    text += fmt::format("comm mode basic   0x{:02X}\n", i.connect.comm_mode_basic);
    text += fmt::format("max CTO / DTO     {} / {}\n", i.connect.max_cto, i.connect.max_dto);
    text += fmt::format("XCP versions      protocol {}, transport {}\n", i.connect.protocol_version,
                        i.connect.transport_version);
    text += fmt::format("session status    0x{:02X}, protection 0x{:02X}, configuration id {}\n",
                        i.status.session_status, i.status.protection, i.status.configuration_id);
    text += fmt::format("programming       comm mode 0x{:02X}, max CTO {}, max BS {}, min ST {}, queue {}\n",
                        i.program_start.comm_mode_pgm, i.program_start.max_cto_pgm, i.program_start.max_bs_pgm,
                        i.program_start.min_st_pgm, i.program_start.queue_size_pgm);
    // The signature says the bootloader will start the application, not that it is the one meant:
    // kavrion verify checks that.
    if (i.application_valid)
      text += fmt::format("application       signature valid (stack 0x{:08X}, reset handler 0x{:08X})", i.initial_sp,
                          i.reset_handler);
    else
      text += fmt::format(
          "application       none, or signature not valid (word 0x{:08X} does not match): the bootloader will not "
          "start it until it is flashed again",
          i.signature);
    // The lines above end in a line break except the application line, which closes the text.
    reporter.Result(fmt::format("{}\n{}", record.link, text));
  };
}

// StartAndMonitor settles "after", so --after doesn't apply. The job sets no time of its own, so
// the recorded seconds include the monitoring.
Job StartJob(const Settings& settings) {
  return [settings](Board& board, BoardRecord& record, Reporter& reporter, std::size_t index) {
    StartAndMonitor(board, record, reporter, index, settings);
  };
}

}  // namespace kavrion::cli
