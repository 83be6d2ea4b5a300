// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// kavrion's update against the bootloader's own core and flash driver on the chip model, over its
// serial line: a lost answer to a PROGRAM, or a request that lost its length byte, starts the update
// over from the erase, and the flash ends up holding the image and the signature word; a lost answer
// to a checksum is asked again after SYNCH, even when SYNCH's own answers are lost too.
#include <fmt/core.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Host/image/image.h"
#include "Host/kavrion/board.h"
#include "Host/kavrion/errors.h"
#include "Host/kavrion/master.h"
#include "Host/kavrion/serial_link.h"
#include "Tests/support/chip_fixture.h"
#include "Tests/support/serial_host.h"
#include "boot.h"

namespace kavrion {
namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr std::uint32_t kFlashBase = 0x08000000, kUserBase = 0x08002800;
// Virtual time a command may take on the board: the longest is an erase of a few pages.
constexpr std::uint64_t kAnswerLimitMs = 2000;

// The serial line into the chip model, one request and its answer at a time; it can lose answers,
// and the length byte of a request.
class ChipLink : public Link {
 public:
  explicit ChipLink(kvr::test::SerialHost& host) : host_(host) {}
  int lose_answer_of_program = -1;  // the how-manieth PROGRAM or PROGRAM_MAX goes unanswered
  // The how-manieth request with this command loses its length byte: the bootloader reads the
  // packet's own bytes as frames.
  std::optional<std::pair<std::uint8_t, int>> lose_length_byte;
  // The how-manieth requests with this command that go unanswered.
  std::set<std::pair<std::uint8_t, int>> lose_answers;

  // A request goes on the line once; its answers wait on the line until they are received.
  void Send(std::span<const std::uint8_t> packet) override {
    const std::uint8_t command = packet[0];
    lose_next_answer_ = false;
    if (lose_length_byte && lose_length_byte->first == command && sent_[command]++ == lose_length_byte->second) {
      host_.Send(packet);
      return;
    }
    host_.SendFrame(packet);
    const bool program = command == xcp::kProgram || command == xcp::kProgramMax;
    lose_next_answer_ =
        (program && programs_++ == lose_answer_of_program) || lose_answers.contains({command, answered_[command]++});
  }
  // The board runs until an answer comes, for as long as the host waits (at most kAnswerLimitMs of
  // virtual time), as a line's far end would.
  std::optional<Bytes> Receive(Clock::time_point deadline, Watch) override {
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    const auto limit_ms = static_cast<std::uint64_t>(std::clamp<std::int64_t>(wait, 1, kAnswerLimitMs));
    if (lose_next_answer_) {
      lose_next_answer_ = false;
      host_.Collect(1, limit_ms);
      host_.Run(150);  // the host waits; the board's time runs on
      return std::nullopt;
    }
    if (waiting_.empty())
      for (auto& answer : host_.Collect(1, limit_ms)) waiting_.push_back(std::move(answer));
    if (waiting_.empty()) return std::nullopt;
    Bytes answer = std::move(waiting_.front());
    waiting_.pop_front();
    return answer;
  }
  void Flush() override {
    host_.Collect(0, 0);
    waiting_.clear();
  }
  std::size_t MaxPacket() const override { return kSerialMaxPacket; }
  double LineSeconds(std::span<const std::uint8_t> packet, bool) const override {
    return 10.0 * (1 + packet.size()) / 57600;
  }
  std::string Name() const override { return "chip model"; }

 private:
  kvr::test::SerialHost& host_;
  std::deque<Bytes> waiting_;
  bool lose_next_answer_ = false;
  int programs_ = 0;
  std::map<std::uint8_t, int> sent_, answered_;
};

class Update : public kvr::test::BoardTest {
 protected:
  Update() : host(mcu) { BootInit(); }

  // 3 KB of program over two blocks and pages, the signature word left out as the layout wants.
  static image::Image App() {
    Bytes head(0xC0), tail(3000 - 0xC4);
    for (std::size_t i = 0; i < head.size(); ++i) head[i] = static_cast<std::uint8_t>(i * 7 + 1);
    for (std::size_t i = 0; i < tail.size(); ++i) tail[i] = static_cast<std::uint8_t>(i * 13 + 5);
    const std::uint32_t sp = 0x20008000, reset = 0x08002901;
    std::memcpy(head.data(), &sp, 4);
    std::memcpy(head.data() + 4, &reset, 4);
    image::Image image;
    image.segments = {{kUserBase, head}, {kUserBase + 0xC4, tail}};
    return image;
  }
  Bytes FlashBytes(std::uint32_t address, std::size_t size) {
    const auto at = mcu.flash().begin() + (address - kFlashBase);
    return Bytes(at, at + static_cast<std::ptrdiff_t>(size));
  }

  // Connects over link, flashes App() and verifies it; the flash must hold it with its signature
  // word. Returns the update's restarts.
  unsigned FlashAndVerify(ChipLink& link, const std::string& where) {
    Master master(link);
    const auto info = master.TryConnect(std::chrono::milliseconds(100));
    if (!info) {
      ADD_FAILURE() << where << ": no answer to CONNECT";
      return 0;
    }
    Board board(master, *info);
    const auto image = App();
    board.Flash(image, {});
    EXPECT_NO_THROW(board.Verify(image, VerifyMode::kChecksum, {})) << where;
    for (const auto& seg : image::Signed(image).segments)
      EXPECT_EQ(FlashBytes(seg.address, seg.bytes.size()), seg.bytes) << where;
    return board.restarts();
  }

  kvr::test::SerialHost host;
};

TEST_F(Update, LostProgramAnswer_StartsOverFromTheEraseAndEndsWithTheImage) {
  for (const int lost : {-1, 0, 30}) {
    ChipLink link(host);
    link.lose_answer_of_program = lost;
    const auto where = fmt::format("lost answer {}", lost);
    EXPECT_EQ(FlashAndVerify(link, where), lost < 0 ? 0u : 1u) << where;
  }
}

// The bootloader answers the rest of a frame that lost its length byte as frames of their own
// (here ERR_CMD_UNKNOWN): the update starts over once, and a verify asks its checksum again.
TEST_F(Update, RequestThatLostItsLengthByte_IsTakenAsGarbled) {
  struct Case {
    std::uint8_t command;
    int nth;
    unsigned restarts;
  };
  for (const Case c : {Case{xcp::kProgramMax, 0, 1}, Case{xcp::kProgramMax, 20, 1}, Case{xcp::kBuildChecksum, 0, 0},
                       Case{xcp::kBuildChecksum, 5, 0}}) {
    ChipLink link(host);
    link.lose_length_byte = {c.command, c.nth};
    const auto where = fmt::format("command 0x{:02X}, request {}", c.command, c.nth);
    EXPECT_EQ(FlashAndVerify(link, where), c.restarts) << where;
  }
}

// A checksum changes nothing, so its lost answer is asked again once SYNCH has the board in step;
// a SYNCH that goes unanswered is sent again, a few times, before the board counts as gone.
TEST_F(Update, LostChecksumAnswer_IsAskedAgainAfterSynch_EvenWhenSynchAnswersAreLost) {
  struct Case {
    int checksum;
    std::set<int> lost_synchs;
    bool verified;
  };
  for (const auto& c : {Case{0, {}, true}, Case{0, {0}, true}, Case{3, {0, 1}, true}, Case{3, {0, 1, 2}, false}}) {
    ChipLink link(host);
    Master master(link);
    const auto info = master.TryConnect(std::chrono::milliseconds(100));
    ASSERT_TRUE(info);
    Board board(master, *info);
    const auto image = App();
    board.Flash(image, {});
    link.lose_answers.insert({xcp::kBuildChecksum, c.checksum});
    for (const int n : c.lost_synchs) link.lose_answers.insert({xcp::kSynch, n});
    const auto where = fmt::format("checksum {}, {} SYNCH answers lost", c.checksum, c.lost_synchs.size());
    if (c.verified) {
      EXPECT_NO_THROW(board.Verify(image, VerifyMode::kChecksum, {})) << where;
      EXPECT_EQ(board.restarts(), 0u) << where;
    } else {
      EXPECT_THROW(board.Verify(image, VerifyMode::kChecksum, {}), NoAnswer) << where;
    }
  }
}

}  // namespace
}  // namespace kavrion
