// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// Power cuts at every flash operation of an update. The flash lives in memory shared with forked
// children: one child runs the update until the power goes, a second one boots afresh on the same
// flash, as after a power cycle, and checks what a restarted bootloader would find and do.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "Tests/support/chip_fixture.h"
#include "boot.h"
#include "MemoryMap/memory_map.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t kFlash = FLASH_BASE, kUser = USER_AREA_BASE, kUserEnd = USER_AREA_BASE + USER_AREA_SIZE - 1;
constexpr std::size_t kUserOffset = kUser - kFlash;

struct Segment {
  std::uint32_t addr;
  Bytes bytes;
};

// What the processes share: the flash array, and the operation count of an uninterrupted update.
struct Shared {
  std::uint8_t flash[chip::Chip::kFlashSize];
  std::uint64_t operations;
};

// Exit codes of the children.
enum Outcome : int {
  kNoValidProgram = 0,
  kOldProgramValid = 1,
  kNewProgramValid = 2,
  kCompleted = 3,
  kTouchedOutside = 10,
  kUpdateFailed = 11,
  kIncompleteButValid = 12,
  kRerunFailed = 13,
  kRerunWrong = 14,
};

std::string Describe(int code) {
  switch (code) {
    case kTouchedOutside: return "a program or erase outside the user area";
    case kUpdateFailed: return "the uninterrupted update failed";
    case kIncompleteButValid: return "an incomplete program passed the signature check";
    case kRerunFailed: return "the image flashed again failed";
    case kRerunWrong: return "the image flashed again left the wrong contents";
    default: return "exit code " + std::to_string(code);
  }
}

// Runs fn in a fresh process: the firmware's statics start as after a reset.
int InChild(const std::function<int()>& fn) {
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) _exit(fn());
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

Bytes Pattern(std::size_t n, std::uint32_t seed) {
  Bytes b(n);
  for (auto& x : b) {
    seed = seed * 1664525u + 1013904223u;
    x = static_cast<std::uint8_t>(seed >> 24);
  }
  return b;
}

void PutVectors(Bytes& head, std::uint32_t reset_handler) {
  const std::uint32_t vectors[7] = {0x20008000, reset_handler, reset_handler + 0x40, reset_handler + 0x44, 0, 0, 0};
  std::memcpy(head.data(), vectors, sizeof vectors);
}

// The signature the bootloader gives the vector table the flash holds.
void Sign(std::span<std::uint8_t> flash) {
  std::uint32_t sum = 0;
  for (int i = 0; i < 7; i++) {
    std::uint32_t w;
    std::memcpy(&w, &flash[kUserOffset + 4 * i], 4);
    sum += w;
  }
  const std::uint32_t signature = 0u - sum;
  std::memcpy(&flash[kUserOffset + 0xC0], &signature, 4);
}

constexpr std::uint32_t kSector = 0x800;  // the sectors of these updates are single pages

// One update, as a host sends it: erases of whole sectors, writes, and the end of the sequence or not.
struct Update {
  const char* name;
  std::vector<Segment> erases;  // addr and length (bytes unused)
  std::vector<Segment> writes;
  bool ends;
};

// The updates: a whole one (the vector table's sector and the next erased, the boot block and the
// block after it, a piece of the next sector), a partial one that leaves the vector table's page
// alone, one that writes only into erased cells, a lone erase, and an erase the host ends.
std::vector<Update> Updates() {
  Bytes head = Pattern(0x240, 7);
  PutVectors(head, 0x08002A01);
  const Segment old_sector = {0x08003000, Bytes(kSector)};
  return {
      {"whole", {{kUser, Bytes(0x1000)}}, {{kUser, head}, {0x08003010, Pattern(0x30, 11)}}, true},
      {"partial", {old_sector}, {{0x08003200, Pattern(0x300, 13)}}, true},
      {"partial into erased cells", {}, {{0x08004100, Pattern(0x100, 17)}}, true},
      {"lone erase", {old_sector}, {}, false},
      {"erase and end", {old_sector}, {}, true},
  };
}

// What the uninterrupted update leaves: sectors erased, bytes written, and the table signed at the end.
Bytes Updated(const Bytes& initial, const Update& u) {
  Bytes flash = initial;
  if (!u.erases.empty() || !u.writes.empty()) std::fill_n(&flash[kUserOffset + 0xC0], 4, 0x00);
  for (const Segment& e : u.erases) std::fill_n(&flash[e.addr - kFlash], e.bytes.size(), 0xFF);
  for (const Segment& w : u.writes) std::copy(w.bytes.begin(), w.bytes.end(), &flash[w.addr - kFlash]);
  if (u.ends) Sign(flash);
  return flash;
}

kvr_bool Write(const Segment& s) {
  for (std::size_t off = 0; off < s.bytes.size(); off += 63) {
    const auto n = static_cast<kvr_int32u>(std::min<std::size_t>(63, s.bytes.size() - off));
    if (NvmWrite(s.addr + off, n, const_cast<kvr_int8u*>(&s.bytes[off])) == KVR_FALSE) return KVR_FALSE;
  }
  return KVR_TRUE;
}

kvr_bool RunUpdate(const Update& u) {
  NvmInit();
  for (const Segment& e : u.erases) {
    if (NvmErase(e.addr, static_cast<kvr_int32u>(e.bytes.size())) == KVR_FALSE) return KVR_FALSE;
  }
  for (const Segment& w : u.writes) {
    if (Write(w) == KVR_FALSE) return KVR_FALSE;
  }
  return u.ends ? NvmDone() : KVR_TRUE;
}

// How a user recovers from whatever a cut left: the whole image flashed again, as kavrion does it
// (the sectors it covers erased, its bytes written, the sequence ended).
constexpr std::uint32_t kImageSpan = 0x2000;
kvr_bool Reflash(const Bytes& image) {
  NvmInit();
  if (NvmErase(kUser, kImageSpan) == KVR_FALSE) return KVR_FALSE;
  Segment run{kUser, {}};
  for (std::uint32_t a = kUser; a <= kUser + kImageSpan; a++) {
    const bool take = a < kUser + kImageSpan && !(a >= kUser + 0xC0 && a < kUser + 0xC4) && image[a - kFlash] != 0xFF;
    if (take) {
      if (run.bytes.empty()) run.addr = a;
      run.bytes.push_back(image[a - kFlash]);
    } else if (!run.bytes.empty()) {
      if (Write(run) == KVR_FALSE) return KVR_FALSE;
      run.bytes.clear();
    }
  }
  return NvmDone();
}

class PowerCut : public ::testing::TestWithParam<std::tuple<std::size_t, bool>> {
 protected:
  PowerCut() : update(Updates()[std::get<0>(GetParam())]) {
    void* p = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::runtime_error("mmap");
    shared = static_cast<Shared*>(p);
    // A resident bootloader and an older program that passes the signature check.
    auto flash = Flash();
    std::fill(flash.begin(), flash.end(), 0xFF);
    const Bytes bootloader = Pattern(kUserOffset, 3);
    std::copy(bootloader.begin(), bootloader.end(), flash.begin());
    Bytes old_head = Pattern(0x600, 5);
    PutVectors(old_head, 0x08002C01);
    std::copy(old_head.begin(), old_head.end(), flash.begin() + kUserOffset);
    const Bytes old_data = Pattern(0x200, 9);
    std::copy(old_data.begin(), old_data.end(), flash.begin() + (0x08003400 - kFlash));
    Sign(flash);
    initial.assign(flash.begin(), flash.end());
    updated = Updated(initial, update);
    recovered = updated;
    Sign(recovered);
  }
  ~PowerCut() override { munmap(shared, sizeof(Shared)); }

  std::span<std::uint8_t> Flash() { return {shared->flash, sizeof shared->flash}; }
  bool UserAreaIs(const Bytes& contents) {
    return std::equal(contents.begin() + kUserOffset, contents.end(), shared->flash + kUserOffset);
  }
  // A child's chip on the shared flash, after the board's clock bring-up and BootInit.
  template <typename Body>
  int Boot(Body body) {
    return InChild([&] {
      chip::Chip mcu(Flash());
      host_shim::Core core;
      board::Mount(mcu);
      host_shim::Install(&mcu, &core);
      kvr::test::BringUpClocks(mcu);
      BootInit();
      return body(mcu.flash_interface());
    });
  }

  // Runs the update with power cut at operation `cut` (0: none).
  // point: where in the operation a torn cut falls (unset: the model's seeded point).
  int Cut(unsigned cut, bool torn, std::optional<double> point = {}) {
    return Boot([&](chip::FlashInterface& flash) -> int {
      flash.CutPowerAt(cut, torn);
      flash.torn_point = point;
      flash.on_power_cut = [&] { _exit(flash.TouchedOnlyInside(kUser, kUserEnd) ? kCompleted : kTouchedOutside); };
      const kvr_bool done = RunUpdate(update);
      shared->operations = flash.counts().operations();
      if (!flash.TouchedOnlyInside(kUser, kUserEnd)) return kTouchedOutside;
      return done == KVR_TRUE ? kCompleted : kUpdateFailed;
    });
  }

  // What a restarted bootloader finds, then the whole image flashed again.
  int Restart() {
    return Boot([&](chip::FlashInterface& flash) -> int {
      int found = kNoValidProgram;
      if (NvmVerifyChecksum() == KVR_TRUE) {
        if (UserAreaIs(initial)) {
          found = kOldProgramValid;
        } else if (update.ends && UserAreaIs(updated)) {
          found = kNewProgramValid;
        } else {
          return kIncompleteButValid;
        }
      }
      if (Reflash(recovered) == KVR_FALSE) return kRerunFailed;
      if (!flash.TouchedOnlyInside(kUser, kUserEnd)) return kTouchedOutside;
      if (NvmVerifyChecksum() == KVR_FALSE || !UserAreaIs(recovered)) return kRerunWrong;
      return found;
    });
  }

  Update update;
  Shared* shared = nullptr;
  Bytes initial, updated, recovered;
};

TEST_P(PowerCut, AtEveryFlashOperation_NoIncompleteProgramLooksValidAndTheImageCanBeFlashedAgain) {
  const bool torn = std::get<1>(GetParam());
  ASSERT_EQ(Cut(0, torn), kCompleted);
  ASSERT_TRUE(UserAreaIs(updated));
  EXPECT_EQ(Boot([](chip::FlashInterface&) { return NvmVerifyChecksum() == KVR_TRUE ? 1 : 0; }), update.ends ? 1 : 0)
      << "an update that completes leaves its image signed, and only then";
  const std::uint64_t operations = shared->operations;
  ASSERT_GT(operations, 0u);

  std::map<int, unsigned> found;
  std::vector<std::string> failures;
  for (unsigned cut = 1; cut <= operations; cut++) {
    std::copy(initial.begin(), initial.end(), shared->flash);
    const int cut_run = Cut(cut, torn);
    const bool bootloader_kept = std::equal(initial.begin(), initial.begin() + kUserOffset, shared->flash);
    const int restart = Restart();
    if (cut_run != kCompleted) failures.push_back("cut " + std::to_string(cut) + ": " + Describe(cut_run));
    if (!bootloader_kept) failures.push_back("cut " + std::to_string(cut) + ": the bootloader's flash changed");
    if (restart >= kTouchedOutside) failures.push_back("cut " + std::to_string(cut) + ": " + Describe(restart));
    found[restart]++;
  }
  std::printf(
      "power cuts (%s, %s): %llu cut points, %zu failures; after the cut %u left no valid program, %u the old "
      "one, %u the new one\n",
      update.name, torn ? "torn" : "plain", static_cast<unsigned long long>(operations), failures.size(),
      found[kNoValidProgram], found[kOldProgramValid], found[kNewProgramValid]);
  EXPECT_TRUE(failures.empty()) << failures.size() << " failures, first: " << failures.front();
}

// Early in a page erase most half-words are still as they were: cut then, the erase of a page can
// leave the seven words and the signature whole while the code beside them is half erased.
using TornPowerCut = PowerCut;
TEST_P(TornPowerCut, EarlyInTheFirstOperations_NoHalfErasedProgramLooksValid) {
  std::vector<std::string> failures;
  for (unsigned cut = 1; cut <= 3; cut++) {
    for (const double point : {0.01, 0.03, 0.1, 0.3}) {
      std::copy(initial.begin(), initial.end(), shared->flash);
      const int cut_run = Cut(cut, true, point);
      const int restart = Restart();
      const std::string where = "cut " + std::to_string(cut) + " at " + std::to_string(point) + ": ";
      if (cut_run != kCompleted) failures.push_back(where + Describe(cut_run));
      if (restart >= kTouchedOutside) failures.push_back(where + Describe(restart));
    }
  }
  EXPECT_TRUE(failures.empty()) << failures.size() << " failures, first: " << failures.front();
}

std::string CaseName(const ::testing::TestParamInfo<std::tuple<std::size_t, bool>>& info) {
  std::string name = Updates()[std::get<0>(info.param)].name;
  std::replace(name.begin(), name.end(), ' ', '_');
  return name + (std::get<1>(info.param) ? "_Torn" : "_Plain");
}
INSTANTIATE_TEST_SUITE_P(Cuts, PowerCut,
                         ::testing::Combine(::testing::Range<std::size_t>(0, Updates().size()), ::testing::Bool()),
                         CaseName);
INSTANTIATE_TEST_SUITE_P(Cuts, TornPowerCut,
                         ::testing::Combine(::testing::Range<std::size_t>(0, Updates().size()),
                                            ::testing::Values(true)),
                         CaseName);

}  // namespace
