// Main-loop pass figures.
#include "Host/vboard/stats.h"

#include <gtest/gtest.h>

namespace vboard {
namespace {

TEST(PassStats, PassesBetweenEntries_ReceivingOnesApart_NoneAcrossARestart) {
  PassStats s;
  s.Entry(1000, false);
  s.Entry(1100, false);  // 100
  s.Entry(1250, true);   // 150, input arriving
  s.Entry(1260, false);  // 10
  s.Restart();
  s.Entry(5, false);   // the clock began again: no pass
  s.Entry(305, true);  // 300, input arriving
  const PassFigures all = s.All(), rx = s.WhileReceiving();
  EXPECT_EQ(all.count, 4u);
  EXPECT_EQ(all.min, 10u);
  EXPECT_EQ(all.median, 150u);
  EXPECT_EQ(all.max, 300u);
  EXPECT_EQ(rx.count, 2u);
  EXPECT_EQ(rx.min, 150u);
  EXPECT_EQ(rx.max, 300u);
}

}  // namespace
}  // namespace vboard
