// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// The XCP slave over RS232, end to end: BootInit and BootTask on the chip model, a host at the far
// end of USART2 sending frames and reading the answers byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
#include <vector>

#include "Tests/support/chip_fixture.h"
#include "Tests/support/serial_host.h"
#include "boot.h"
#include "MemoryMap/memory_map.h"

// Sends raw command packets to the slave and compares its answers, the memory transfer address
// (MTA) it keeps, and the simulated flash and SRAM. Helpers build the packets and pass them
// through the serial host or the CAN model, running the chip until an answer or a time limit. The
// slave's state carries over between requests, so the step tables depend on their order: CONNECT,
// then SET_MTA, then the commands that work from there. PROGRAM of size 0 closes a programming
// sequence. Tests read xcpInfo directly because the answers do not show the MTA.
extern tXcpInfo xcpInfo;

namespace {

using Bytes = std::vector<std::uint8_t>;

const Bytes kConnect = {0xFF, 0x00};
// The two 0x40 bytes are the largest command and data packet, 64 bytes, the second one sent as a
// 16-bit number with its low byte first. Over CAN the same fields say 8.
const Bytes kConnectAnswer = {0xFF, 0x10, 0x00, 0x40, 0x40, 0x00, 0x01, 0x01};
// A refusal is 0xFE and an error code, an acceptance starts with 0xFF; so the first byte alone
// tells them apart.
const Bytes kOutOfRange = {0xFE, 0x22};
const Bytes kGeneric = {0xFE, 0x31};
const Bytes kOk = {0xFF};
constexpr std::uint32_t kSram = 0x20000000;

// Addresses and sizes travel low byte first: 0x20001234 becomes 34 12 00 20.
Bytes Le32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16),
          static_cast<std::uint8_t>(v >> 24)};
}
// The first operand is taken by value, so shared constants such as kOk can be passed and stay
// unchanged.
Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
// Four bytes of header and four of address make exactly 8 bytes, so this request also fits one CAN
// packet.
Bytes SetMta(std::uint32_t addr) { return Cat({0xF6, 0x00, 0x00, 0x00}, Le32(addr)); }
// Carries its own address, so it needs no SET_MTA before it, but it moves the MTA when it
// succeeds.
Bytes ShortUpload(std::uint8_t n, std::uint32_t addr) { return Cat({0xF4, n, 0x00, 0x00}, Le32(addr)); }
Bytes BuildChecksum(std::uint32_t size) { return Cat({0xF3, 0x00, 0x00, 0x00}, Le32(size)); }
// The count byte and the data agree here: n bytes valued 0 to n-1. With n = 0 just the two header
// bytes remain, the request that ends programming.
Bytes Program(std::uint8_t n) {
  Bytes p = {0xD0, n};
  for (int i = 0; i < n; i++) p.push_back(static_cast<std::uint8_t>(i));
  return p;
}

class Xcp : public kvr::test::BoardTest {
 protected:
  // The host is constructed before the body runs, so it is already at the far end of the line when
  // BootInit starts the firmware.
  Xcp() : host(mcu) { BootInit(); }
  // Silence becomes an empty packet. No expected answer is empty, so a missing answer fails the
  // comparison instead of passing unseen.
  Bytes Ask(const Bytes& request) { return host.Transact(request).value_or(Bytes{}); }
  // A failed ASSERT leaves just this helper, not the test that called it; the test goes on and
  // reports its own failures as well.
  void Connect() { ASSERT_EQ(Ask(kConnect), kConnectAnswer); }
  // SRAM bytes as the chip holds them.
  Bytes Sram(std::uint32_t offset, std::size_t n) {
    return Bytes(mcu.sram().begin() + offset, mcu.sram().begin() + offset + static_cast<std::ptrdiff_t>(n));
  }
  // Writes the model's memory directly, without a request, so the MTA and the session stay as they
  // are.
  void FillSram(std::uint32_t offset, const Bytes& bytes) {
    std::memcpy(mcu.sram().data() + offset, bytes.data(), bytes.size());
  }
  // One request on CAN (identifier 0x667) and its answer on 0x7E1, if one comes within 20 ms.
  Bytes CanAsk(const Bytes& packet) {
    chip::CanFrame f{.id = 0x667};
    f.dlc = static_cast<std::uint8_t>(packet.size());
    std::copy(packet.begin(), packet.end(), f.data.begin());
    mcu.can().InjectFrame(f);
    // Runs in steps of 1 ms and returns at the first frame sent, so a quick answer does not cost
    // the full 20 ms.
    for (int ms = 0; ms < 20; ms++) {
      host.Run(1);
      for (const auto& sent : mcu.can().TakeSentFrames()) {
        EXPECT_EQ(sent.frame.id, 0x7E1u);
        return Bytes(sent.frame.data.begin(), sent.frame.data.begin() + sent.frame.DataBytes());
      }
    }
    return {};
  }

  // For the commands that erase or program: a 2 KB sector takes 40 ms, a block about 8 ms.
  Bytes AskLong(const Bytes& request) { return host.Transact(request, 2000).value_or(Bytes{}); }
  // Returns a copy taken straight from the flash array, so a snapshot keeps its contents while
  // later requests change the flash.
  Bytes FlashAt(std::uint32_t addr, std::size_t n) {
    const auto s = mcu.flash().subspan(addr - 0x08000000, n);
    return Bytes(s.begin(), s.end());
  }
  // PROGRAM of the given bytes at the MTA.
  Bytes ProgramBytes(const Bytes& data) { return AskLong(Cat({0xD0, static_cast<std::uint8_t>(data.size())}, data)); }
  // Programs data in packets of 62 from addr on, each answered FF.
  void ProgramAt(std::uint32_t addr, const Bytes& data) {
    ASSERT_EQ(Ask(SetMta(addr)), kOk);
    // PROGRAM has two header bytes, which leaves 62 of a 64-byte packet for data. 0x260 bytes, for
    // example, go out as nine packets of 62 and one of 50. The closing PROGRAM of size 0 is left
    // to the caller, so a test can go on, reconnect or inject a fault before it.
    for (std::size_t off = 0; off < data.size(); off += 62) {
      const Bytes packet(data.begin() + off, data.begin() + std::min(data.size(), off + 62));
      ASSERT_EQ(ProgramBytes(packet), kOk) << std::hex << addr + off;
    }
  }

  kvr::test::SerialHost host;
};

// The step of 11 is odd, so the bytes run through all 256 values before they repeat; data
// misplaced by less than 256 bytes shows up in a comparison. Different seeds keep neighbouring
// pieces distinguishable.
Bytes Pattern(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; i++) b[i] = static_cast<std::uint8_t>(seed + 11 * i);
  return b;
}
// Erases from the current MTA on, so SET_MTA has to come first.
Bytes ProgramClear(std::uint32_t size) { return Cat({0xD1, 0x00, 0x00, 0x00}, Le32(size)); }
constexpr std::uint32_t kUserArea = USER_AREA_BASE;

// A session as a host runs it; every answer is checked byte for byte, frame length included.
TEST_F(Xcp, SessionCommandsAnswerByteExact) {
  struct Step {
    const char* name;
    Bytes request, answer;
  };
  // The order matters: GET_ID announces 7 bytes and points the MTA at the name, which the UPLOAD
  // after it then reads. The GET_STATUS after PROGRAM_RESET shows that the session outlived that
  // request.
  const Step steps[] = {
      {"CONNECT", kConnect, kConnectAnswer},
      {"GET_STATUS", {0xFD}, {0xFF, 0x00, 0x00, 0x00, 0x00, 0x00}},
      {"SYNCH", {0xFC}, {0xFE, 0x00}},
      {"GET_ID", {0xFA, 0x00}, {0xFF, 0x00, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00}},
      {"UPLOAD 7 of the station id", {0xF5, 0x07}, {0xFF, 'K', 'a', 'v', 'r', 'i', 'o', 'n'}},
      {"PROGRAM_START", {0xD2}, {0xFF, 0x00, 0x00, 0x40, 0x00, 0x00, 0x00}},
      {"PROGRAM_PREPARE", {0xCC}, kGeneric},
      {"PROGRAM_RESET declined", {0xCF}, kOk},
      {"GET_STATUS, still connected", {0xFD}, {0xFF, 0x00, 0x00, 0x00, 0x00, 0x00}},
      {"CONNECT again", kConnect, kConnectAnswer},
      {"DISCONNECT", {0xFE}, kOk},
  };
  for (const Step& s : steps) EXPECT_EQ(Ask(s.request), s.answer) << s.name;
  // Bytes left over on the line would mean that an answer was longer than its length byte said.
  EXPECT_FALSE(host.PartialFrame());
}

TEST_F(Xcp, CodesNotServedAnswerUnknownCommand) {
  // Without a session the slave would be silent, and silence is not the answer wanted here.
  Connect();
  for (const std::uint8_t code : {0xF0, 0xEE, 0xF8, 0xF7, 0xEB, 0xEA, 0xFB, 0xF9, 0xD3, 0xCE, 0xC8, 0x00}) {
    // The parentheses around the expected bytes are needed: the macro would otherwise split its
    // arguments at the comma inside the braces.
    EXPECT_EQ(Ask({code, 0x00}), (Bytes{0xFE, 0x20})) << "code 0x" << std::hex << int{code};
  }
}

// Before CONNECT and after DISCONNECT nothing but CONNECT is answered or has an effect.
TEST_F(Xcp, DisconnectedSlaveIgnoresAllButConnect) {
  const Bytes ignored[] = {{0xFD}, {0xFC}, {0xFA, 0x00}, {0xF5, 0x07}, SetMta(kSram), {0xCF}, {0xF0}, {0xFE}};
  // The first round runs on a freshly booted slave, the second after a session was opened and
  // closed.
  for (const bool after_disconnect : {false, true}) {
    if (after_disconnect) {
      Connect();
      ASSERT_EQ(Ask({0xFE}), kOk);
    }
    const kvr_addr mta = xcpInfo.mta;
    for (const Bytes& request : ignored) host.SendFrame(request);
    host.SendFrame(kConnect);
    // Asks for two answers though one is expected, so the host keeps listening for the whole 20 ms
    // and a stray answer to an ignored request would be counted. CONNECT goes last, so its answer
    // also shows that the slave is still alive after them.
    const auto answers = host.Collect(2, 20);
    ASSERT_EQ(answers.size(), 1u) << "after disconnect: " << after_disconnect;
    EXPECT_EQ(answers[0], kConnectAnswer);
    EXPECT_EQ(xcpInfo.mta, mta) << "the ignored SET_MTA and GET_ID moved nothing";
    ASSERT_EQ(Ask({0xFE}), kOk);
  }
}

TEST_F(Xcp, PendingResponseTurnsTheAnswerBusyButTheCommandTakesEffect) {
  Connect();
  // Set by hand, and the packet handed to the handler directly, so that the request meets an
  // answer still marked as unsent.
  xcpInfo.ctoPending = 1;
  Bytes request = SetMta(0x20001234);
  XcpPacketReceived(request.data(), static_cast<kvr_int8u>(request.size()));
  EXPECT_EQ(xcpInfo.mta, 0x20001234u);
  EXPECT_EQ(host.Collect(1), (std::vector<Bytes>{{0xFE, 0x10}}));
}

TEST_F(Xcp, UploadLimitsAndTheMtaTheyLeave) {
  Bytes pattern;
  for (int i = 0; i < 200; i++) pattern.push_back(static_cast<std::uint8_t>(i * 7 + 1));
  // Has to come before the table below, whose expected answers copy these SRAM bytes while it is
  // built.
  FillSram(0x100, pattern);
  Connect();
  ASSERT_EQ(Ask(SetMta(kSram + 0x100)), kOk);
  struct Step {
    const char* name;
    Bytes request, answer;
    std::uint32_t mta;
  };
  // One byte of a 64-byte answer is the 0xFF, which leaves 63 for data. Refused requests leave the
  // MTA where it was, even SHORT_UPLOAD, which brings its own address; an accepted one leaves it
  // just behind the last byte read.
  const Step steps[] = {
      {"UPLOAD 63", {0xF5, 63}, Cat(kOk, Sram(0x100, 63)), kSram + 0x100 + 63},
      {"UPLOAD 64", {0xF5, 64}, kOutOfRange, kSram + 0x100 + 63},
      {"UPLOAD 0", {0xF5, 0}, kOk, kSram + 0x100 + 63},
      {"UPLOAD 2 goes on from the MTA", {0xF5, 2}, Cat(kOk, Sram(0x100 + 63, 2)), kSram + 0x100 + 65},
      {"SHORT_UPLOAD 64", ShortUpload(64, kSram), kOutOfRange, kSram + 0x100 + 65},
      {"SHORT_UPLOAD 63", ShortUpload(63, kSram + 0x110), Cat(kOk, Sram(0x110, 63)), kSram + 0x110 + 63},
  };
  for (const Step& s : steps) {
    EXPECT_EQ(Ask(s.request), s.answer) << s.name;
    EXPECT_EQ(xcpInfo.mta, s.mta) << s.name;
  }
}

// A read outside readable memory would fault the core; such a range is refused and nothing is read.
TEST_F(Xcp, ReadsOutsideReadableMemoryAnswerOutOfRange) {
  struct Case {
    const char* name;
    std::uint32_t addr, size;
    bool readable;
  };
  // Most limits are tested in pairs: the last readable byte alone, then two bytes from the same
  // address, of which the second lies outside. A range may run from system memory into the option
  // bytes, since they adjoin at 0x1FFFF800.
  const Case cases[] = {
      {"boot alias start", 0x00000000, 8, true},
      {"boot alias end", 0x0003FFFF, 1, true},
      {"past the boot alias", 0x0003FFFF, 2, false},
      {"flash end", 0x0803FFFF, 1, true},
      {"past the flash", 0x0803FFFF, 2, false},
      {"before system memory", 0x1FFFD7FF, 1, false},
      {"system memory into option bytes", 0x1FFFF7FE, 4, true},
      {"option bytes end", 0x1FFFF80F, 1, true},
      {"past the option bytes", 0x1FFFF80F, 2, false},
      {"SRAM end", 0x20007FFF, 1, true},
      {"past SRAM", 0x20007FFF, 2, false},
      {"USART2 RDR (reading clears RXNE)", 0x40004424, 1, false},
      {"SysTick CTRL (reading clears COUNTFLAG)", 0xE000E010, 4, false},
      {"unmapped", 0x30000000, 1, false},
      {"wraps the address space", 0xFFFFFFFF, 2, false},
  };
  Connect();
  for (const Case& c : cases) {
    const Bytes upload = Ask(ShortUpload(static_cast<std::uint8_t>(c.size), c.addr));
    if (c.readable) {
      EXPECT_EQ(upload.size(), c.size + 1) << c.name;
    } else {
      EXPECT_EQ(upload, kOutOfRange) << c.name;
    }
    // SET_MTA accepts even an unreadable address; the range is judged when a command reads from
    // it. This checks BUILD_CHECKSUM against the same cases as SHORT_UPLOAD.
    ASSERT_EQ(Ask(SetMta(c.addr)), kOk);
    const Bytes checksum = Ask(BuildChecksum(c.size));
    EXPECT_EQ(checksum.size(), c.readable ? 8u : 2u) << c.name;
    EXPECT_EQ(checksum[0], c.readable ? 0xFF : 0xFE) << c.name;
  }
  ASSERT_EQ(Ask(SetMta(kSram)), kOk);
  // 0x20000000 + 0xFFFFFFFF wraps to 0x1FFFFFFF in 32 bits, an end below the start, so a check of
  // the end address alone would be misled.
  EXPECT_EQ(Ask(BuildChecksum(0xFFFFFFFF)), kOutOfRange) << "a block that wraps";
  // The answers could look right although a forbidden access was made; the model's fault count
  // shows that none was.
  EXPECT_EQ(mcu.faults().count(), 0u);
}

TEST_F(Xcp, BuildChecksumAddsBytesIntoEightBitsAndLeavesTheMta) {
  FillSram(0x200, {0x01, 0x02, 0xFF});
  Connect();
  struct Case {
    std::uint32_t size;
    Bytes answer;
  };
  // 0x01 + 0x02 + 0xFF is 0x102, of which eight bits keep 0x02. The answer still carries the sum
  // as four bytes, low byte first, after the type byte 0x01 and two zero bytes. An empty block is
  // accepted and sums to 0.
  for (const Case& c : {Case{3, {0xFF, 0x01, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00}},
                        Case{0, {0xFF, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}}}) {
    ASSERT_EQ(Ask(SetMta(kSram + 0x200)), kOk);
    EXPECT_EQ(Ask(BuildChecksum(c.size)), c.answer) << "size " << c.size;
    EXPECT_EQ(xcpInfo.mta, kSram + 0x200) << "size " << c.size;
  }
}

// Below the user area the NVM refuses every write, so the size check alone decides 0x22 against 0x31.
TEST_F(Xcp, ProgramSizeLimitsOnRs232) {
  Connect();
  constexpr std::uint32_t kBootloader = 0x08000000;
  ASSERT_EQ(Ask(SetMta(kBootloader)), kOk);
  struct Step {
    const char* name;
    Bytes request, answer;
  };
  const Step steps[] = {
      {"PROGRAM 62", Program(62), kGeneric},
      {"PROGRAM 63", Program(63), kOutOfRange},
      {"PROGRAM 255", Program(255), kOutOfRange},
      {"PROGRAM_MAX", Cat({0xC9}, Bytes(63, 0x5A)), kGeneric},
      {"PROGRAM_CLEAR of 0 bytes", Cat({0xD1, 0x00, 0x00, 0x00}, Le32(0)), kGeneric},
  };
  for (const Step& s : steps) {
    Bytes request = s.request;
    // PROGRAM 63 would take 65 bytes. Cut to 64, it still says 63 in its count byte, and the
    // answer is out of range rather than a syntax error, so the count is judged before the length
    // of the packet.
    if (request.size() > 64) request.resize(64);  // the rest of a frame that long cannot be sent
    EXPECT_EQ(Ask(request), s.answer) << s.name;
    EXPECT_EQ(xcpInfo.mta, kBootloader) << s.name;
  }
}

// The same commands over CAN are bounded by its 8-byte packets.
TEST_F(Xcp, LimitsFollowTheCanLink) {
  FillSram(0x300, {1, 2, 3, 4, 5, 6, 7, 8, 9});
  constexpr std::uint32_t kBootloader = 0x08000000;
  struct Step {
    const char* name;
    Bytes request, answer;
  };
  // With 8-byte packets, UPLOAD and PROGRAM_MAX carry at most 7 bytes and PROGRAM at most 6.
  // PROGRAM 6 aims below the user area, so that it passes the size check and is then refused by
  // the NVM with 0x31 instead of 0x22.
  const Step steps[] = {
      {"CONNECT", kConnect, {0xFF, 0x10, 0x00, 0x08, 0x08, 0x00, 0x01, 0x01}},
      {"PROGRAM_START", {0xD2}, {0xFF, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00}},
      {"SET_MTA in SRAM", SetMta(kSram + 0x300), kOk},
      {"UPLOAD 7", {0xF5, 7}, {0xFF, 1, 2, 3, 4, 5, 6, 7}},
      {"UPLOAD 8", {0xF5, 8}, kOutOfRange},
      {"SET_MTA below the user area", SetMta(kBootloader), kOk},
      {"PROGRAM 6 passes the size check", Program(6), kGeneric},
      {"PROGRAM 7", Program(7), kOutOfRange},
      {"SET_MTA at the user area", SetMta(kUserArea), kOk},
      {"PROGRAM_MAX", {0xC9, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7}, kOk},
  };
  for (const Step& s : steps) EXPECT_EQ(CanAsk(s.request), s.answer) << s.name;
  EXPECT_EQ(xcpInfo.mta, kUserArea + 7);
  ASSERT_EQ(CanAsk(Program(0)), kOk) << "end of programming";
  // The eighth byte must still be erased: just the seven bytes sent may reach the flash.
  EXPECT_EQ(Bytes(mcu.flash().begin() + 0x2800, mcu.flash().begin() + 0x2808),
            (Bytes{0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xFF}));
}

// A packet shorter than its command's parameters is refused: the bytes missing from it would be
// those an earlier packet left in the buffer.
TEST_F(Xcp, PacketsShorterThanTheirParameters_AnswerSyntaxAndChangeNothing) {
  const Bytes kSyntax = {0xFE, 0x21};
  ASSERT_EQ(CanAsk(kConnect), (Bytes{0xFF, 0x10, 0x00, 0x08, 0x08, 0x00, 0x01, 0x01}));
  ASSERT_EQ(CanAsk(SetMta(kUserArea)), kOk);
  ASSERT_EQ(CanAsk({0xC9, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7}), kOk);  // fills the buffer
  struct Step {
    const char* name;
    Bytes request;
  };
  // PROGRAM 6 without data shows the danger: after the PROGRAM_MAX above, the buffer would offer
  // A2 to A7 as its six bytes.
  const Step steps[] = {
      {"PROGRAM 6 with 0 data bytes", {0xD0, 0x06}},
      {"PROGRAM 6 with 3 data bytes", {0xD0, 0x06, 1, 2, 3}},
      {"PROGRAM without its size", {0xD0}},
      {"PROGRAM_MAX with 4 data bytes", {0xC9, 1, 2, 3, 4}},
      {"SET_MTA without its address", {0xF6, 0x00, 0x00, 0x00}},
      {"BUILD_CHECKSUM without its size", {0xF3, 0x00, 0x00, 0x00, 0x10}},
      {"PROGRAM_CLEAR without its size", {0xD1, 0x00, 0x00, 0x00}},
      {"UPLOAD without its size", {0xF5}},
  };
  for (const Step& s : steps) {
    EXPECT_EQ(CanAsk(s.request), kSyntax) << s.name;
    // An unchanged MTA shows that the request was dropped before it had an effect, not merely
    // answered with an error.
    EXPECT_EQ(xcpInfo.mta, kUserArea + 7) << s.name;
  }
  ASSERT_EQ(CanAsk(Program(0)), kOk) << "end of programming";
  EXPECT_EQ(FlashAt(kUserArea, 8), (Bytes{0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xFF}));
}

// A host that streams with PROGRAM alone relies on the MTA moving on by exactly each size.
TEST_F(Xcp, AcceptedProgramMovesTheMtaOnByItsSize) {
  Connect();
  ASSERT_EQ(Ask(SetMta(0x08003000)), kOk);
  Bytes image;
  std::uint8_t seed = 1;
  // The end in the middle falls on a half-word boundary: a half-word programmed with one byte
  // erased cannot take its other byte later.
  for (const std::size_t n : {62u, 1u, 31u, 0u, 62u, 5u}) {
    const Bytes data = Pattern(n, seed++);
    if (n == 0) {
      ASSERT_EQ(AskLong(Program(0)), kOk) << "the end in the middle moves nothing";
    } else {
      ASSERT_EQ(ProgramBytes(data), kOk);
      image.insert(image.end(), data.begin(), data.end());
    }
    EXPECT_EQ(xcpInfo.mta, 0x08003000 + image.size()) << "after PROGRAM " << n;
  }
  const Bytes max = Pattern(63, 40);
  ASSERT_EQ(AskLong(Cat({0xC9}, max)), kOk);
  image.insert(image.end(), max.begin(), max.end());
  EXPECT_EQ(xcpInfo.mta, 0x08003000 + image.size());
  ASSERT_EQ(AskLong(Program(0)), kOk);
  // Compares one byte more than was sent; it must still read 0xFF, so nothing was written past the
  // end.
  EXPECT_EQ(FlashAt(0x08003000, image.size() + 1), Cat(image, {0xFF}));
}

TEST_F(Xcp, MtaSurvivesDisconnectAndConnect) {
  FillSram(0x100, {0xDE, 0xAD, 0xBE, 0xEF});
  Connect();
  ASSERT_EQ(Ask(SetMta(kSram + 0x100)), kOk);
  ASSERT_EQ(Ask({0xFE}), kOk);
  Connect();
  // No SET_MTA since the second CONNECT: the upload can return these bytes only if the old address
  // was kept.
  EXPECT_EQ(Ask({0xF5, 4}), (Bytes{0xFF, 0xDE, 0xAD, 0xBE, 0xEF}));
  EXPECT_EQ(xcpInfo.mta, kSram + 0x104);
}

// A host that lost the answer to the end of programming sends it again.
TEST_F(Xcp, RepeatedProgramOfSizeZero_AnswersOkAndChangesNothing) {
  Connect();
  // 0x260 bytes reach past the 0x200 bytes of the boot block, so the end of programming has data
  // in two blocks to deal with.
  ProgramAt(kUserArea, Pattern(0x260, 3));
  ASSERT_EQ(AskLong(Program(0)), kOk);
  const Bytes flash = FlashAt(kUserArea, 0x800);
  // Forgets the operations of the update itself, so that what is recorded from here on belongs to
  // the repeated requests. Comparing contents alone would miss a rewrite with equal bytes.
  mcu.flash_interface().ClearRecord();
  EXPECT_EQ(AskLong(Program(0)), kOk);
  EXPECT_EQ(AskLong(Program(0)), kOk);
  EXPECT_TRUE(mcu.flash_interface().touches().empty());
  EXPECT_EQ(FlashAt(kUserArea, 0x800), flash);
  EXPECT_EQ(NvmVerifyChecksum(), KVR_TRUE);
}

TEST_F(Xcp, ProgrammingFailures_AnswerGenericAndLeaveTheMta) {
  struct Case {
    const char* name;
    std::uint32_t addr;
    std::size_t before;  // bytes programmed first, answered FF
    Bytes request;
    std::function<void(chip::FlashInterface&)> fault;
  };
  // The stuck bit must be one the data wants at 0: the pattern puts 0x35 0x40 at 0x08002804, the
  // half-word 0x4035, which then reads back as 0x4135. In the last case the 0x1E bytes end at
  // 0x080031FE, so two of the 30 bytes still fit before the block boundary at 0x08003200 and the
  // rest force the old block out to flash.
  const Case cases[] = {
      {"end of programming, a word fails", kUserArea, 0x40, Program(0), [](auto& f) { f.FailNthProgram(1); }},
      {"end of programming, a word reads back wrong", kUserArea, 0x40, Program(0),
       [](auto& f) { f.StickBitsAtOne(0x08002804, 0x0100); }},
      {"a write crossing into the next block", 0x080031E0, 0x1E, Program(30), [](auto& f) { f.FailNthProgram(1); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Connect();
    ASSERT_EQ(Ask(SetMta(kUserArea)), kOk);
    // Erases what the previous case left, since the cases share one flash.
    ASSERT_EQ(AskLong(ProgramClear(0x1000)), kOk);
    ProgramAt(c.addr, Pattern(c.before, 9));
    // Armed after the preparation, so the fault hits the request under test and not the packets
    // leading up to it.
    c.fault(mcu.flash_interface());
    EXPECT_EQ(AskLong(c.request), kGeneric);
    EXPECT_EQ(xcpInfo.mta, c.addr + c.before);
    EXPECT_EQ(NvmVerifyChecksum(), KVR_FALSE);
    // A mask of 0 releases the stuck bit; otherwise it would spoil the next case.
    mcu.flash_interface().StickBitsAtOne(0x08002804, 0);
  }
}

// A host re-connects to recover from a time-out and carries on with its update. What it had been
// told was accepted must not be lost, and an image that did lose bytes is never signed.
TEST_F(Xcp, ReconnectInTheMiddleOfAnUpdate_LosesNoAcknowledgedByte) {
  const Bytes boot = Pattern(0x200, 1), body = Pattern(0x300, 2);
  struct Case {
    const char* name;
    bool boot_block_first;  // else the vector table goes last, as some hosts send it
    Bytes end_answer;
  };
  // Data for the boot block is held back until the end of programming. Sent after the second
  // CONNECT it is complete and gets signed; sent before, it is gone, and the end of programming
  // must refuse instead of signing.
  const Case cases[] = {
      {"vector table last", false, kOk},
      {"vector table first", true, kGeneric},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Connect();
    ASSERT_EQ(Ask(SetMta(kUserArea)), kOk);
    ASSERT_EQ(AskLong(ProgramClear(0x1000)), kOk);
    if (c.boot_block_first) ProgramAt(kUserArea, boot);
    // 0x100 bytes fill just half of a 0x200-byte block, so the CONNECT that follows finds a block
    // begun but not finished.
    ProgramAt(0x08002A00, Bytes(body.begin(), body.begin() + 0x100));
    // Uses the long time limit of the commands that program, because acknowledged bytes of the
    // unfinished block must not be lost here.
    ASSERT_EQ(AskLong(kConnect), kConnectAnswer);
    ProgramAt(0x08002B00, Bytes(body.begin() + 0x100, body.end()));
    if (!c.boot_block_first) ProgramAt(kUserArea, boot);
    EXPECT_EQ(AskLong(Program(0)), c.end_answer);
    EXPECT_EQ(FlashAt(0x08002A00, 0x300), body) << "every acknowledged byte outside the boot block";
    EXPECT_EQ(NvmVerifyChecksum(), c.end_answer == kOk ? KVR_TRUE : KVR_FALSE);
    if (c.end_answer == kOk) {
      // The bootloader puts its signature at offset 0xC0 over the bytes sent, so those four are
      // taken from the flash and the rest must match the host's data.
      Bytes expected = boot;
      std::copy_n(FlashAt(0x080028C0, 4).begin(), 4, expected.begin() + 0xC0);  // the signature
      EXPECT_EQ(FlashAt(kUserArea, 0x200), expected);
    } else {
      EXPECT_EQ(FlashAt(kUserArea, 0x200), Bytes(0x200, 0xFF)) << "the unsigned boot block stays out of flash";
      // Started afresh, the update succeeds.
      ASSERT_EQ(Ask(SetMta(kUserArea)), kOk);
      // The body from the failed attempt is still in flash, so it has to be erased before it is
      // programmed again.
      ASSERT_EQ(AskLong(ProgramClear(0x1000)), kOk);
      ProgramAt(kUserArea, boot);
      ProgramAt(0x08002A00, body);
      EXPECT_EQ(AskLong(Program(0)), kOk);
      EXPECT_EQ(NvmVerifyChecksum(), KVR_TRUE);
    }
  }
}

}  // namespace
