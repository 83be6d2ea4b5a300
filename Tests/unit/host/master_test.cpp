// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// The master's time-outs: an answer that comes late widens the next ones, the widening fades with
// answers on time, and a board that does not answer is given up on within the time-out. Behind a
// slow link, the round trip measured when connecting goes into every time-out, and no answer is
// taken for another request's.
#include "Host/kavrion/master.h"

#include <gtest/gtest.h>

#include <deque>
#include <thread>
#include <utility>
#include <vector>

#include "Host/kavrion/errors.h"

namespace kavrion {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using Seconds = std::chrono::duration<double>;

// Answers every request with OK after `delay`, unless that is past the deadline; keeps the time
// each Receive was given.
class LateLink : public Link {
 public:
  Clock::duration delay{};
  bool silent = false;
  std::vector<Seconds> allowed;

  void Send(std::span<const std::uint8_t>) override {}
  std::optional<Bytes> Receive(Clock::time_point deadline, Watch) override {
    const auto now = Clock::now();
    allowed.emplace_back(deadline - now);
    if (silent || now + delay > deadline) {
      std::this_thread::sleep_until(deadline);
      return std::nullopt;
    }
    std::this_thread::sleep_for(delay);
    return Bytes{0xFF};
  }
  void Flush() override {}
  std::size_t MaxPacket() const override { return 8; }
  double LineSeconds(std::span<const std::uint8_t>, bool) const override { return 0.0; }
  std::string Name() const override { return "late"; }
};

TEST(Master, ALateAnswerWidensTheTimeOutsUntilAnswersOnTimeLetItFade) {
  LateLink link;
  Master master(link);
  const auto request = [&] { return master.Request(xcp::GetStatus(), 0s, Retry::kNever); };
  request();
  EXPECT_NEAR(link.allowed.back().count(), Seconds(kDeviceMargin).count(), 0.02);
  link.delay = 150ms;  // within the device's margin, but late
  EXPECT_EQ(request(), Bytes{0xFF});
  link.delay = {};
  request();
  EXPECT_GE(link.allowed.back().count(), Seconds(kDeviceMargin + 4 * 150ms * 0.98).count() - 0.02);
  for (int i = 0; i < 300; ++i) request();
  EXPECT_LT(link.allowed.back().count(), Seconds(kDeviceMargin).count() + 0.1);
}

TEST(Master, ABoardThatDoesNotAnswerIsGivenUpOnAtTheTimeOut) {
  LateLink link;
  link.silent = true;
  Master master(link);
  const auto start = Clock::now();
  EXPECT_THROW(master.Request(xcp::GetStatus(), 0s, Retry::kNever), NoAnswer);
  EXPECT_LT(Seconds(Clock::now() - start).count(), Seconds(kDeviceMargin).count() + 0.5);
}

// A board behind a link that delivers every answer `delay` after its request, in order; before the
// first request, `stale` answers are already on their way.
class SlowLink : public Link {
 public:
  Clock::duration delay{};
  std::vector<Seconds> allowed;

  void Queue(Bytes answer) { on_the_way_.emplace_back(Clock::now() + delay, std::move(answer)); }
  void Send(std::span<const std::uint8_t> packet) override {
    if (packet[0] == xcp::kSynch) Queue({0xFE, 0x00});
    else if (packet[0] == xcp::kConnect) Queue({0xFF, 0x10, 0x00, 0x08, 0x08, 0x00, 0x01, 0x01});
    else Queue({0xFF, 0x00, 0x00, 0x00, 0x00, 0x00});  // GET_STATUS
  }
  std::optional<Bytes> Receive(Clock::time_point deadline, Watch) override {
    allowed.emplace_back(deadline - Clock::now());
    if (on_the_way_.empty() || on_the_way_.front().first > deadline) {
      std::this_thread::sleep_until(deadline);
      return std::nullopt;
    }
    std::this_thread::sleep_until(on_the_way_.front().first);
    auto answer = std::move(on_the_way_.front().second);
    on_the_way_.pop_front();
    return answer;
  }
  void Flush() override {
    while (!on_the_way_.empty() && on_the_way_.front().first <= Clock::now()) on_the_way_.pop_front();
  }
  std::size_t MaxPacket() const override { return 8; }
  double LineSeconds(std::span<const std::uint8_t>, bool) const override { return 0.0; }
  std::string Name() const override { return "slow"; }

 private:
  std::deque<std::pair<Clock::time_point, Bytes>> on_the_way_;
};

TEST(Master, AfterConnectingTheLineIsSettledAndTheRoundTripGoesIntoEveryTimeOut) {
  SlowLink link;
  link.delay = 400ms;  // longer than the device's margin
  Master master(link);
  // CONNECT repeated faster than the link answers: the answers to the later ones are still coming.
  std::optional<xcp::ConnectInfo> info;
  for (int i = 0; i < 20 && !info; ++i) info = master.TryConnect(40ms);
  ASSERT_TRUE(info);
  master.Settle(1s);
  EXPECT_NEAR(master.latency().count(), 0.4, 0.1);
  const auto status = master.Request(xcp::GetStatus(), 0s, Retry::kNever);
  EXPECT_EQ(status, (Bytes{0xFF, 0x00, 0x00, 0x00, 0x00, 0x00}));  // its own, not a CONNECT's
  EXPECT_GE(link.allowed.back().count(), 0.4 + Seconds(kDeviceMargin).count() - 0.05);
  EXPECT_EQ(master.retries(), 0u);
}

TEST(Master, ASynchAnswerIsNeverTakenForAnotherRequestsNorAnotherAnswerForASynchs) {
  SlowLink link;
  Master master(link);
  link.Queue({0xFE, 0x00});  // a SYNCH's, come late
  EXPECT_EQ(master.Request(xcp::GetStatus(), 0s, Retry::kNever), (Bytes{0xFF, 0x00, 0x00, 0x00, 0x00, 0x00}));
  link.delay = 50ms;
  link.Queue({0xFF});  // an earlier request's, still on its way
  EXPECT_EQ(master.Request(xcp::Synch(), 0s, Retry::kNever), (Bytes{0xFE, 0x00}));
}

}  // namespace
}  // namespace kavrion
