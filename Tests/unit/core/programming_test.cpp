// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// A whole programming sequence as a host runs it over RS232: every frame on the line checked byte
// for byte, then the flash compared with the image byte for byte.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "Tests/support/chip_fixture.h"
#include "Tests/support/serial_host.h"
#include "Tests/support/fake_hooks.h"
#include "boot.h"
#include "flash.h"
#include "MemoryMap/memory_map.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t kFlash = FLASH_BASE, kUser = USER_AREA_BASE, kUserEnd = USER_AREA_BASE + USER_AREA_SIZE - 1;
constexpr std::uint32_t kResetHandler = 0x08002A01;

struct Segment {
  std::uint32_t addr;
  Bytes bytes;
};

Bytes Le32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16),
          static_cast<std::uint8_t>(v >> 24)};
}

// A program of a few KB with gaps: its vector table and start run past the boot block, a piece
// lies in a 2 KB sector, another across blocks of a 32 KB sector.
std::vector<Segment> Image() {
  std::uint32_t state = 0x2545F491;
  auto code = [&](std::size_t n) {
    Bytes b(n);
    for (auto& x : b) {
      state = state * 1664525u + 1013904223u;
      x = static_cast<std::uint8_t>(state >> 24);
    }
    return b;
  };
  Bytes head = code(0x2A0);
  const std::uint32_t vectors[7] = {0x20008000, kResetHandler, 0x08002A41, 0x08002A45, 0, 0, 0};
  for (int i = 0; i < 7; i++) std::memcpy(&head[4 * i], Le32(vectors[i]).data(), 4);
  return {{kUser, head}, {0x08004010, code(0x400)}, {0x08010100, code(0x980)}};
}

class Programming : public kvr::test::BoardTest {
 protected:
  Programming() : host(mcu) {
    BootInit();
    host.pass_cycles = 200;  // a pass of the main loop on the core, beyond its modelled accesses
  }
  // Sends a frame exactly as given (length byte first) and returns the answer frame the same way.
  Bytes Exchange(const Bytes& frame, std::uint64_t limit_ms = 100) {
    host.Send(frame);
    const auto answers = host.Collect(1, limit_ms);
    if (answers.size() != 1) return {};
    Bytes out = {static_cast<std::uint8_t>(answers[0].size())};
    out.insert(out.end(), answers[0].begin(), answers[0].end());
    return out;
  }
  kvr::test::SerialHost host;
};

TEST_F(Programming, SequenceOverRs232_AnswersByteExactAndLeavesExactlyTheImageAndItsSignature) {
  const Bytes ok = {0x01, 0xFF};
  struct Step {
    const char* name;
    Bytes frame, answer;
  };
  const Step opening[] = {
      {"CONNECT", {0x02, 0xFF, 0x00}, {0x08, 0xFF, 0x10, 0x00, 0x40, 0x40, 0x00, 0x01, 0x01}},
      {"PROGRAM_START", {0x01, 0xD2}, {0x07, 0xFF, 0x00, 0x00, 0x40, 0x00, 0x00, 0x00}},
      {"SET_MTA 0x08002800", {0x08, 0xF6, 0x00, 0x00, 0x00, 0x00, 0x28, 0x00, 0x08}, ok},
      {"PROGRAM_CLEAR of the user area", {0x08, 0xD1, 0x00, 0x00, 0x00, 0x00, 0xD8, 0x03, 0x00}, ok},
  };
  for (const Step& s : opening) ASSERT_EQ(Exchange(s.frame, 10'000), s.answer) << s.name;
  EXPECT_EQ(mcu.flash_interface().counts().page_erases, 123u);

  const auto image = Image();
  for (const Segment& seg : image) {
    Bytes set_mta = {0x08, 0xF6, 0x00, 0x00, 0x00};
    for (auto b : Le32(seg.addr)) set_mta.push_back(b);
    ASSERT_EQ(Exchange(set_mta), ok) << "SET_MTA " << std::hex << seg.addr;
    for (std::size_t off = 0; off < seg.bytes.size();) {
      const std::size_t left = seg.bytes.size() - off;
      Bytes frame;
      if (left >= 63) {
        frame = {0x40, 0xC9};  // PROGRAM_MAX: 63 data bytes from byte 1
        frame.insert(frame.end(), seg.bytes.begin() + off, seg.bytes.begin() + off + 63);
        off += 63;
      } else {
        frame = {static_cast<std::uint8_t>(left + 2), 0xD0, static_cast<std::uint8_t>(left)};
        frame.insert(frame.end(), seg.bytes.begin() + off, seg.bytes.end());
        off = seg.bytes.size();
      }
      ASSERT_EQ(Exchange(frame), ok) << "data at " << std::hex << seg.addr + off;
    }
  }
  ASSERT_EQ(Exchange({0x02, 0xD0, 0x00}), ok) << "PROGRAM of size 0 ends the sequence";

  std::vector<std::uint8_t> expected(chip::Chip::kFlashSize, 0xFF);
  for (const Segment& seg : image) std::memcpy(&expected[seg.addr - kFlash], seg.bytes.data(), seg.bytes.size());
  std::uint32_t sum = 0;
  for (int i = 0; i < 7; i++) {
    std::uint32_t w;
    std::memcpy(&w, &expected[kUser - kFlash + 4 * i], 4);
    sum += w;
  }
  std::memcpy(&expected[kUser - kFlash + 0xC0], Le32(0u - sum).data(), 4);
  const auto flash = mcu.flash();
  for (std::size_t i = 0; i < expected.size(); i++) {
    ASSERT_EQ(flash[i], expected[i]) << "at 0x" << std::hex << kFlash + i;
  }
  EXPECT_TRUE(mcu.flash_interface().TouchedOnlyInside(kUser, kUserEnd));
  EXPECT_EQ(FlashVerifyChecksum(), KVR_TRUE);

  host.Send(Bytes{0x01, 0xCF});  // PROGRAM_RESET: the program starts instead of an answer
  host.Run(20);
  EXPECT_EQ(program_entries, std::vector<std::uint32_t>{kResetHandler});
}

}  // namespace
