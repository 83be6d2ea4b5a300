// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// The LED told as a pattern: a line when a rhythm starts or changes, or the LED stays put.
#include "Host/vboard/led.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vboard {
namespace {

// Edges at the given times (ms, alternating on/off from on), then time passing to the end; the
// lines said, with the time they came at.
std::vector<std::string> Watch(const std::vector<double>& edges, double end_ms) {
  LedWatch w;
  std::vector<std::string> said;
  bool on = true;
  std::size_t next = 0;
  for (unsigned ms = 0; ms <= end_ms; ++ms) {
    const double t = ms;
    while (next < edges.size() && edges[next] <= t) {
      if (auto l = w.Edge(edges[next], on)) said.push_back(*l);
      on = !on;
      ++next;
    }
    if (auto l = w.Tick(t)) said.push_back(*l);
  }
  return said;
}

TEST(LedWatch, TellsRhythmsAndSteadinessOncePerChange) {
  struct Case {
    const char* what;
    std::vector<double> edges;
    double end_ms;
    std::vector<std::string> said;
  };
  const Case cases[] = {
      {"a rhythm is told once, at its third edge",
       {100.5, 200.5, 300.6, 400.5, 500.5},
       550,
       {"led blinking at 100 ms from 300.6 ms"}},
      {"one edge then nothing: steady", {100.0}, 500, {"led steady on from 100.0 ms"}},
      {"dark from the start", {}, 400, {"led steady off from 0.0 ms"}},
      {"a new rhythm is told",
       {100, 200, 300, 400, 600, 1100, 1600, 2100},
       2200,
       {"led blinking at 100 ms from 300.0 ms", "led blinking at 500 ms from 1600.0 ms"}},
      {"a rhythm that stops: steady after three periods",
       {100, 200, 300},
       700,
       {"led blinking at 100 ms from 300.0 ms", "led steady on from 300.0 ms"}},
      {"uneven edges are no rhythm", {100, 130, 300, 310}, 320, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(Watch(c.edges, c.end_ms), c.said) << c.what;
}

TEST(LedWatch, RestartForgetsThePattern) {
  LedWatch w;
  for (double t : {100.0, 200.0}) EXPECT_FALSE(w.Edge(t, true));
  EXPECT_TRUE(w.Edge(300.0, false));
  w.Restart();
  EXPECT_FALSE(w.Edge(100.0, true));
  EXPECT_FALSE(w.Edge(200.0, false));
  EXPECT_EQ(w.Edge(300.0, true), "led blinking at 100 ms from 300.0 ms");  // told again after the reset
}

}  // namespace
}  // namespace vboard
