// Command lines of the control channel.
#include "Host/vboard/control.h"

#include <gtest/gtest.h>

namespace vboard {
namespace {

TEST(Control, ParseCommand_KnownLinesWithStrayBlanks) {
  struct Case {
    const char* line;
    Command want;
  };
  // After the kind come the torn flag and the count, and entries that leave them out take the
  // defaults of Command. A bare "can drop" must give the same count as "can drop 1".
  const Case cases[] = {
      {"reset", {CommandKind::kReset}},
      {"  power-cycle\r", {CommandKind::kPowerCycle}},
      {"power-cut", {CommandKind::kPowerCut, false}},
      {"power-cut  torn", {CommandKind::kPowerCut, true}},
      {"button\tpress", {CommandKind::kButtonPress}},
      {"button release ", {CommandKind::kButtonRelease}},
      {"help", {CommandKind::kHelp}},
      {"can drop", {CommandKind::kCanDrop, false, 1}},
      {"can drop 12", {CommandKind::kCanDrop, false, 12}},
      {"can corrupt", {CommandKind::kCanCorrupt, false, 1}},
      {"can corrupt 40", {CommandKind::kCanCorrupt, false, 40}},
      {"can  bus-off", {CommandKind::kCanBusOff}},
      {"serial drop 3", {CommandKind::kSerialDrop, false, 3}},
      {"serial break", {CommandKind::kSerialBreak}},
      {"quit", {CommandKind::kQuit}},
      {"", {CommandKind::kNothing}},  // answered, and does nothing
      {" \r", {CommandKind::kNothing}},
  };
  for (const auto& c : cases) {
    const auto got = ParseCommand(c.line);
    // Stops the test at a refused line, since std::get would throw on a variant that holds the
    // message instead.
    ASSERT_TRUE(std::holds_alternative<Command>(got)) << c.line;
    EXPECT_EQ(std::get<Command>(got), c.want) << c.line;
  }
}

TEST(Control, ParseCommand_UnknownOrIncompleteLinesAreRefusedByName) {
  // An explicit 0 is refused although a missing count is accepted. "3x" shows that the whole word
  // must be a number, and 99999999999 doesn't fit 32 bits, so it must not wrap to some smaller
  // count.
  for (const char* line : {"button", "reboot", "power-cut gently", "quit now", "reset reset", "can drop 0",
                           "can drop 3x", "can drop -1", "can drop 99999999999", "can corrupt 0", "can bus-off 2"}) {
    const auto got = ParseCommand(line);
    ASSERT_TRUE(std::holds_alternative<std::string>(got)) << line;
    // The message must quote the complete line: for "can drop 3x", naming only "3x" fails.
    EXPECT_NE(std::get<std::string>(got).find(line), std::string::npos) << std::get<std::string>(got);
  }
}

}  // namespace
}  // namespace vboard
