// The master's time-outs: an answer that comes late widens the next ones, the widening fades with
// answers on time, and a board that does not answer is given up on within the time-out.
#include "Host/kavrion/master.h"

#include <gtest/gtest.h>

#include <thread>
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

}  // namespace
}  // namespace kavrion
