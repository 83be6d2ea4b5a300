// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// The emulated core with the chip model behind it, on the small programs of programs/core.s.
#include "Host/vboard/emulator.h"

#include <gtest/gtest.h>

#include <cstring>

#include "Host/image/image.h"

namespace vboard {
namespace {

constexpr std::uint32_t kResults = 0x100;  // SRAM offset of the programs' results
enum Result : std::uint32_t { kTicks = 0, kTicksMasked = 4, kDone = 8, kMarker = 12, kDatum = 16, kDatum2 = 20 };
enum Mode : std::uint32_t {
  kSysTickMasked,
  kRemapVectors,
  kKeepVectors,
  kProgramFlash,
  kLoadUnmapped,
  kDivide,
  kFlashWord,
  kFlashNoPg,
  kStackUnmapped,
  kSvcMasked,
  kRewriteSramCode
};

class Core : public ::testing::Test {
 protected:
  void Load(Mode mode) {
    image_ = kavrion::image::Load(KVR_TEST_PROGRAMS "/core.elf");
    for (const auto& seg : image_.segments)
      std::memcpy(mcu_.flash().data() + (seg.address - chip::Chip::kFlashBase), seg.bytes.data(), seg.bytes.size());
    std::memcpy(mcu_.flash().data() + (Symbol("mode") - chip::Chip::kFlashBase), &mode, 4);
    // SRAM powers up holding a pattern; the programs only ever add to their results.
    std::memset(mcu_.sram().data() + kResults, 0, kDatum2 + 4);
    emu_.Reset();
  }
  std::uint32_t Symbol(const char* name) const { return image_.SymbolAddress(name).value(); }
  std::uint32_t Result(std::uint32_t at) {
    std::uint32_t v = 0;
    std::memcpy(&v, mcu_.sram().data() + kResults + at, 4);
    return v;
  }
  // Runs in slices of 1000 cycles until the program reports done, a fault, or the cycle budget ends.
  bool RunUntilDone(std::uint64_t budget = 2'000'000) {
    while (mcu_.clock().Cycles() < budget && Result(kDone) == 0)
      if (!emu_.Run(mcu_.clock().Cycles() + 1000)) return false;
    return Result(kDone) == 1;
  }

  chip::Chip mcu_;
  Emulator emu_{mcu_};
  kavrion::image::Image image_;
};

TEST_F(Core, SysTickPendingWhileMasked_RunsOnlyAfterCpsieAndResumesTheLoop) {
  Load(kSysTickMasked);
  ASSERT_TRUE(RunUntilDone()) << (emu_.fault() ? Describe(*emu_.fault()) : "not done");
  EXPECT_EQ(Result(kTicksMasked), 0u);
  EXPECT_GT(Result(kTicks), 0u);
  EXPECT_EQ(Result(kMarker), 0xF1u);  // the flash table's handler
}

TEST_F(Core, VectorsComeThroughAddressZero_SramHandlerOnlyAfterRemap) {
  struct Case {
    Mode mode;
    std::uint32_t handler_marker;
  };
  for (const Case c : {Case{kRemapVectors, 0x5A}, Case{kKeepVectors, 0xF1}}) {
    mcu_.PowerOnReset();
    Load(c.mode);
    ASSERT_TRUE(RunUntilDone()) << (emu_.fault() ? Describe(*emu_.fault()) : "not done");
    EXPECT_EQ(Result(kMarker), c.handler_marker) << "mode " << c.mode;
  }
}

TEST_F(Core, HalfWordWrittenWithPg_ProgrammedByTheFlashInterfaceAndReadBackAfterBusy) {
  Load(kProgramFlash);
  ASSERT_TRUE(RunUntilDone()) << (emu_.fault() ? Describe(*emu_.fault()) : "not done");
  EXPECT_EQ(Result(kDatum), 0x1234u);
  EXPECT_EQ(mcu_.flash()[0x1000], 0x34);
  EXPECT_EQ(mcu_.flash()[0x1001], 0x12);
  EXPECT_EQ(mcu_.flash_interface().counts().programs, 1u);
  // Code runs from flash, so it waited out the programming time.
  EXPECT_GE(mcu_.clock().NowPs(), mcu_.flash_interface().program_ps);
}

TEST_F(Core, CodeInSramRewrittenAfterItRan_RunsAsRewritten) {
  Load(kRewriteSramCode);
  ASSERT_TRUE(RunUntilDone()) << (emu_.fault() ? Describe(*emu_.fault()) : "not done");
  EXPECT_EQ(Result(kDatum), 1u);
  EXPECT_EQ(Result(kDatum2), 2u);
}

TEST_F(Core, Faults_EndTheRunWithTheirStatusPcAndAddress) {
  struct Case {
    Mode mode;
    ExitStatus status;
    const char* at;  // symbol of the faulting instruction, or null when not checked
    std::optional<std::uint32_t> addr;
  };
  const Case cases[] = {
      {kLoadUnmapped, ExitStatus::kUnmapped, "at_load", 0x30000000u},
      {kDivide, ExitStatus::kHardFault, "at_udiv", std::nullopt},
      {kFlashWord, ExitStatus::kBadWidth, "at_flash_word", 0x08001000u},
      {kFlashNoPg, ExitStatus::kHardFault, "at_flash_nopg", 0x08001000u},
      {kStackUnmapped, ExitStatus::kLockup, nullptr, std::nullopt},
      {kSvcMasked, ExitStatus::kHardFault, "at_svc_masked", std::nullopt},
  };
  for (const Case& c : cases) {
    mcu_.PowerOnReset();
    Load(c.mode);
    EXPECT_FALSE(RunUntilDone()) << "mode " << c.mode;
    ASSERT_TRUE(emu_.fault().has_value()) << "mode " << c.mode;
    const CoreFault& f = *emu_.fault();
    EXPECT_EQ(f.status, c.status) << Describe(f);
    if (c.at) {
      EXPECT_EQ(f.pc, Symbol(c.at)) << Describe(f);
    }
    if (c.addr) {
      EXPECT_EQ(f.addr, c.addr) << Describe(f);
    }
  }
}

}  // namespace
}  // namespace vboard
