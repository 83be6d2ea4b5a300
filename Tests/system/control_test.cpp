// Command lines of the control channel.
#include "Host/vboard/control.h"

#include <gtest/gtest.h>

namespace vboard {
namespace {

TEST(Control, ParseCommand_KnownLinesWithStrayBlanks_UnknownRefused) {
  EXPECT_EQ(ParseCommand("reset"), Command::kReset);
  // A line ended by CR LF keeps its \r when it is split at the LF, so the parser has to drop that
  // too.
  EXPECT_EQ(ParseCommand("  power-cycle\r"), Command::kPowerCycle);
  EXPECT_EQ(ParseCommand("button press"), Command::kButtonPress);
  EXPECT_EQ(ParseCommand("button release "), Command::kButtonRelease);
  EXPECT_EQ(ParseCommand("quit"), Command::kQuit);
  // Half a command is refused: a button line must say press or release.
  EXPECT_FALSE(ParseCommand("button"));
  EXPECT_FALSE(ParseCommand("reboot"));
  EXPECT_FALSE(ParseCommand(""));
}

}  // namespace
}  // namespace vboard
