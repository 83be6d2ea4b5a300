// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// The Lawicel commands as host CAN tools send them, and frames as the adapter reports them.
#include "Host/vboard/slcan.h"

#include <gtest/gtest.h>

namespace vboard {
namespace {

TEST(Slcan, CommandSequences_AnsweredAsAnAdapterDoes) {
  struct Step {
    const char* command;
    const char* reply;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // "\r" accepts and "\a" refuses. In t6672FF00 the identifier is 667, the length 2 and the data
  // FF 00. The malformed ones are a byte short, not hexadecimal, above the 11-bit limit of 7FF,
  // and longer than 8 bytes.
  const Case cases[] = {
      {"open needs a bit rate", {{"O", "\a"}, {"S6", "\r"}, {"O", "\r"}}},
      {"no rate change while open", {{"S6", "\r"}, {"O", "\r"}, {"S4", "\a"}, {"C", "\r"}, {"S4", "\r"}}},
      {"sending needs an open channel", {{"S6", "\r"}, {"t6672FF00", "\a"}, {"O", "\r"}, {"t6672FF00", "z\r"}}},
      {"listen only does not send", {{"S6", "\r"}, {"L", "\r"}, {"t6670", "\a"}}},
      {"malformed frames",
       {{"S6", "\r"}, {"O", "\r"}, {"t6672FF", "\a"}, {"t6672FFZZ", "\a"}, {"t8002FF00", "\a"}, {"t6679", "\a"}}},
      {"queries", {{"V", "V1013\r"}, {"N", "NVB01\r"}, {"X", "\a"}}},
  };
  for (const Case& c : cases) {
    // A new adapter for each case, since bit rate and open channel carry over from step to step.
    Slcan slcan;
    for (const Step& s : c.steps) EXPECT_EQ(slcan.Command(s.command).reply, s.reply) << c.name << ": " << s.command;
  }
}

TEST(Slcan, TransmitCommands_GiveTheFrame) {
  Slcan slcan;
  slcan.Command("S6");
  slcan.Command("O");
  EXPECT_EQ(slcan.bitrate(), 500000u);
  EXPECT_EQ(slcan.Command("t6672FF00").send, chip::CanFrame::Data(0x667, {0xFF, 0x00}));
  // A capital T takes eight identifier digits: 1ABCDEF0, then length 1, then AA.
  EXPECT_EQ(slcan.Command("T1ABCDEF01AA").send, chip::CanFrame::Data(0x1ABCDEF0, {0xAA}, true));
  // A remote frame has a length but no data: 7E1, then 3.
  EXPECT_EQ(slcan.Command("r7E13").send, chip::CanFrame::Remote(0x7E1, 3));
}

TEST(Slcan, Format_ReportsFramesWithTimeStampsWhenAsked) {
  Slcan slcan;
  EXPECT_EQ(slcan.Format(chip::CanFrame::Data(0x7E1, {0xFF, 0x10}), 5), "t7E12FF10\r");
  EXPECT_EQ(slcan.Format(chip::CanFrame::Data(0x1ABCDEF0, {}, true), 5), "T1ABCDEF00\r");
  slcan.Command("Z1");
  // The stamp is four hex digits of milliseconds that start over at 60000, so 60001 is reported as
  // 0001.
  EXPECT_EQ(slcan.Format(chip::CanFrame::Remote(0x123, 2), 60001), "r12320001\r");
}

}  // namespace
}  // namespace vboard
