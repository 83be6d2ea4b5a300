// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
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
  const Histogram &all = s.All(), &rx = s.WhileReceiving();
  EXPECT_EQ(all.count(), 4u);
  EXPECT_EQ(all.min(), 10u);
  EXPECT_EQ(all.Quantile(0.5), 148u);  // 150's bucket: 148 to 151
  EXPECT_EQ(all.max(), 300u);
  EXPECT_EQ(rx.count(), 2u);
  EXPECT_EQ(rx.min(), 150u);
  EXPECT_EQ(rx.max(), 300u);
}

TEST(Histogram, QuantilesWithinAThirtySecondOfTheValue) {
  // Exact below 32; above, the lower bound of a bucket 1/32 of its power of two wide.
  struct Case {
    std::uint64_t value, bucket;
  };
  for (const Case c : {Case{0, 0}, Case{1, 1}, Case{31, 31}, Case{32, 32}, Case{63, 63}, Case{64, 64}, Case{65, 64},
                       Case{1000, 992}, Case{1023, 1008}, Case{1024, 1024}, Case{~0ull, 63ull << 58}}) {
    Histogram h;
    h.Add(0);
    h.Add(c.value);
    h.Add(~0ull);
    EXPECT_EQ(h.Quantile(0.5), c.bucket) << c.value;
    EXPECT_EQ(h.Quantile(0), 0u);
    EXPECT_EQ(h.Quantile(1), ~0ull);  // kept within min and max
  }
}

TEST(Histogram, OctavesCountEveryValueOnceFromTheLowestToTheHighest) {
  Histogram h;
  for (std::uint64_t v : {168, 168, 200, 255, 256, 4000}) h.Add(v);
  const std::vector<std::pair<std::uint64_t, std::uint64_t>> want = {
      {128, 4}, {256, 1}, {512, 0}, {1024, 0}, {2048, 1}};
  EXPECT_EQ(h.Octaves(), want);
  Histogram low;
  for (std::uint64_t v : {0, 1, 2, 5}) low.Add(v);
  const std::vector<std::pair<std::uint64_t, std::uint64_t>> want_low = {{0, 2}, {2, 1}, {4, 1}};
  EXPECT_EQ(low.Octaves(), want_low);
  EXPECT_TRUE(Histogram().Octaves().empty());
}

}  // namespace
}  // namespace vboard
