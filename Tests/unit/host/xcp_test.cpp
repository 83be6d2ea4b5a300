// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// The XCP master's packets and its reading of answers, byte for byte.
#include "Host/kavrion/xcp.h"

#include <gtest/gtest.h>

#include <vector>

namespace kavrion::xcp {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Multi-byte fields go low byte first, so 0x08002800 becomes 00 28 00 08, after the three bytes
// that follow the command. PROGRAM carries a count and PROGRAM_MAX does not: there the packet's
// length alone tells how much data it holds. A PROGRAM with count 0 marks the end.
TEST(XcpPackets, CommandsAreLaidOutLittleEndian) {
  const Bytes data{1, 2, 3};
  const struct {
    const char* name;
    Packet packet;
    Bytes bytes;
  } cases[] = {
      {"CONNECT", Connect(), {0xFF, 0x00}},
      {"SET_MTA", SetMta(0x08002800), {0xF6, 0, 0, 0, 0x00, 0x28, 0x00, 0x08}},
      {"SHORT_UPLOAD", ShortUpload(7, 0x12345678), {0xF4, 7, 0, 0, 0x78, 0x56, 0x34, 0x12}},
      {"BUILD_CHECKSUM", BuildChecksum(0x3D800), {0xF3, 0, 0, 0, 0x00, 0xD8, 0x03, 0x00}},
      {"PROGRAM_CLEAR", ProgramClear(0x800), {0xD1, 0, 0, 0, 0x00, 0x08, 0x00, 0x00}},
      {"PROGRAM", Program(data), {0xD0, 3, 1, 2, 3}},
      {"PROGRAM end", Program({}), {0xD0, 0}},
      {"PROGRAM_MAX", ProgramMax(data), {0xC9, 1, 2, 3}},
      {"UPLOAD", Upload(63), {0xF5, 63}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.packet, c.bytes) << c.name;
}

// MAX_CTO is the single byte at offset 3, and MAX_DTO the two bytes at offsets 4 and 5, low byte
// first.
TEST(XcpAnswers, ConnectGivesTheLinksPacketSizes) {
  const auto serial = ParseConnect(Bytes{0xFF, 0x10, 0x00, 0x40, 0x40, 0x00, 0x01, 0x01});
  EXPECT_EQ(serial.max_cto, 64);
  EXPECT_EQ(serial.max_dto, 64);
  EXPECT_EQ(serial.resource, kResourcePgm);
  const auto can = ParseConnect(Bytes{0xFF, 0x10, 0x00, 0x08, 0x08, 0x01, 0x01, 0x01});
  EXPECT_EQ(can.max_cto, 8);
  // 0x08 + 0x01 * 256 = 264. Reading only the low byte would give 8 and pass unnoticed.
  EXPECT_EQ(can.max_dto, 0x108);  // the high byte counts
}

// A running application answers CONNECT in the bootloader's place; what is neither is noise to be
// asked past, as an application's output or an old answer's tail are.
TEST(XcpAnswers, ConnectRepliesTellTheBootloaderFromAnApplicationsListener) {
  using Kind = ConnectReply::Kind;
  // An error packet counts as busy or refused by its code, yet FE 00 is what SYNCH gets and says
  // nothing about CONNECT. Length matters too: FE 10 is busy, but the same two bytes with a third
  // behind them are noise. The code stays 0 for replies that carry no error.
  const struct {
    const char* name;
    Bytes answer;
    Kind kind;
    std::uint8_t code;
  } cases[] = {
      {"the bootloader", {0xFF, 0x10, 0x00, 0x40, 0x40, 0x00, 0x01, 0x01}, Kind::kConnected, 0},
      {"handing over", {0xFD, 0x05}, Kind::kHandingOver, 0},
      {"busy", {0xFE, 0x10}, Kind::kBusy, 0x10},
      {"refusing", {0xFE, 0x33}, Kind::kRefused, 0x33},
      {"another event", {0xFD, 0x07}, Kind::kNothing, 0},
      {"an old SYNCH answer", {0xFE, 0x00}, Kind::kNothing, 0},
      {"a truncated answer", {0xFF, 0x10, 0x00}, Kind::kNothing, 0},
      {"text", {'h', 'e', 'l', 'l', 'o'}, Kind::kNothing, 0},
      {"busy with a tail", {0xFE, 0x10, 0x00}, Kind::kNothing, 0},
  };
  for (const auto& c : cases) {
    const auto reply = ParseConnectReply(c.answer);
    EXPECT_EQ(reply.kind, c.kind) << c.name;
    EXPECT_EQ(reply.code, c.code) << c.name;
    // The packet sizes are looked at for a connected reply alone, as the other answers do not
    // carry them.
    if (c.kind == Kind::kConnected) {
      EXPECT_EQ(reply.info.max_cto, 0x40) << c.name;
    }
  }
}

// Each answer has distinct values in its fields, so a wrong offset shows. GET_ID's length and the
// checksum start at byte 4, MAX_CTO_PGM is byte 3, and the configuration id is bytes 4 and 5, low
// byte first: 34 12 reads as 0x1234.
TEST(XcpAnswers, FieldsAreReadWhereTheyStand) {
  EXPECT_EQ(ParseGetId(Bytes{0xFF, 0, 0, 0, 7, 0, 0, 0}), 7u);
  EXPECT_EQ(ParseChecksum(Bytes{0xFF, 0x01, 0, 0, 0x02, 0, 0, 0}), 0x02);
  EXPECT_EQ(ParseUpload(Bytes{0xFF, 'K', 'a', 'v'}, 3), (Bytes{'K', 'a', 'v'}));
  const auto pgm = ParseProgramStart(Bytes{0xFF, 0, 0, 0x40, 0, 0, 0});
  EXPECT_EQ(pgm.max_cto_pgm, 0x40);
  const auto status = ParseStatus(Bytes{0xFF, 0x01, 0x10, 0, 0x34, 0x12});
  EXPECT_EQ(status.session_status, 0x01);
  EXPECT_EQ(status.protection, 0x10);
  EXPECT_EQ(status.configuration_id, 0x1234);
  EXPECT_TRUE(IsSynchAnswer(Bytes{0xFE, 0x00}));
  // Being an error packet is not enough: the code must be 0 as well, or a late refusal of an
  // earlier command would pass for the answer to SYNCH.
  EXPECT_FALSE(IsSynchAnswer(Bytes{0xFE, 0x31}));
}

// The answer holds only the error code, so the caller passes in the command it sent, and the
// exception carries both. The hint depends on the pair: a refused erase names 0x08002800, the
// lowest address that may be erased.
TEST(XcpAnswers, AnErrorPacketIsRefusedWithItsCommandAndCode) {
  try {
    ExpectOk(kProgramClear, Bytes{0xFE, 0x31});
    FAIL() << "no exception";
  } catch (const Refused& e) {
    EXPECT_EQ(e.command(), kProgramClear);
    EXPECT_EQ(e.code(), 0x31);
    EXPECT_NE(std::string(e.what()).find("PROGRAM_CLEAR"), std::string::npos);
    EXPECT_NE(ErrorHint(e.command(), e.code()).find("0x08002800"), std::string::npos);
  }
}

// These answers must raise ProtocolError and not Refused, which is kept for a well-formed error
// packet. The lambdas capture nothing, so they convert to the plain function pointer in the table.
TEST(XcpAnswers, MalformedAnswersAreProtocolErrors) {
  const struct {
    const char* name;
    void (*parse)();
  } cases[] = {
      {"CONNECT cut short",
       [] {
         ParseConnect(Bytes{0xFF, 0x10, 0x00, 0x40});
       }},
      {"text instead of an answer",
       [] {
         ExpectOk(kSetMta, Bytes{'K', 'a'});
       }},
      {"empty", [] { ExpectOk(kSetMta, Bytes{}); }},
      {"UPLOAD with fewer bytes",
       [] {
         ParseUpload(Bytes{0xFF, 1, 2}, 3);
       }},
      {"checksum of another type",
       [] {
         ParseChecksum(Bytes{0xFF, 0x09, 0, 0, 1, 0, 0, 0});
       }},
      {"ADD_11 above 8 bits",
       [] {
         // The checksum field is four bytes wide but the sum of this type has only 8 bits; 00 01
         // 00 00 reads as 256, which such a sum cannot reach.
         ParseChecksum(Bytes{0xFF, 0x01, 0, 0, 0, 1, 0, 0});
       }},
  };
  for (const auto& c : cases) EXPECT_THROW(c.parse(), ProtocolError) << c.name;
}

// What a board declares and this master cannot work with is named with its value; the board's own
// answers on either link pass.
TEST(XcpAnswers, UnusableConnectAnswersAreNamedByTheirValue) {
  // Both limits have to fit: a MAX_CTO of 7 is too small and 8 is enough, while 64 is fine on a
  // link that takes 64 bytes and too much on one that takes 8. MAX_DTO bytes 00 01 read as 256, so
  // the message must show the joined value.
  const struct {
    Bytes answer;
    std::size_t link_max;
    const char* named;  // empty: usable
  } cases[] = {
      {{0xFF, 0x10, 0x00, 0x40, 0x40, 0x00, 1, 1}, 64, ""},
      {{0xFF, 0x10, 0x00, 0x08, 0x08, 0x00, 1, 1}, 8, ""},
      {{0xFF, 0x10, 0x00, 0x07, 0x08, 0x00, 1, 1}, 64, "MAX_CTO 7"},
      {{0xFF, 0x10, 0x00, 0x01, 0x08, 0x00, 1, 1}, 64, "MAX_CTO 1"},
      {{0xFF, 0x10, 0x00, 0x40, 0x40, 0x00, 1, 1}, 8, "MAX_CTO 64"},
      {{0xFF, 0x10, 0x00, 0x08, 0x04, 0x00, 1, 1}, 8, "MAX_DTO 4"},
      {{0xFF, 0x10, 0x00, 0x08, 0x00, 0x01, 1, 1}, 8, "MAX_DTO 256"},
      {{0xFF, 0x10, 0x01, 0x40, 0x40, 0x00, 1, 1}, 64, "communication mode 0x01"},
      {{0xFF, 0x00, 0x00, 0x40, 0x40, 0x00, 1, 1}, 64, "RESOURCE byte 0x00"},
      {{0xFF, 0x15, 0x00, 0x40, 0x40, 0x00, 2, 1}, 64, "version 2"},
  };
  for (const auto& c : cases) {
    // Parsing lets these values through without throwing; judging them against the link is left to
    // ConnectProblem, which answers with a text, empty when nothing is wrong.
    const std::string problem = ConnectProblem(ParseConnect(c.answer), c.link_max);
    if (*c.named == 0) EXPECT_EQ(problem, "");
    else EXPECT_NE(problem.find(c.named), std::string::npos) << problem;
  }
  // MAX_CTO_PGM is checked apart from CONNECT's sizes, since PROGRAM_START declares it anew. A
  // value of 1 leaves no room for data after the command byte.
  EXPECT_NE(ProgramStartProblem(ParseProgramStart(Bytes{0xFF, 0, 0, 1, 0, 0, 0}), 64).find("MAX_CTO_PGM 1"),
            std::string::npos);
  EXPECT_NE(ProgramStartProblem(ParseProgramStart(Bytes{0xFF, 0, 0, 0x40, 0, 0, 0}), 8).find("MAX_CTO_PGM 64"),
            std::string::npos);
  // The same 64 that is refused on the 8-byte link passes where the link carries 64.
  EXPECT_EQ(ProgramStartProblem(ParseProgramStart(Bytes{0xFF, 0, 0, 0x40, 0, 0, 0}), 64), "");
}

}  // namespace
}  // namespace kavrion::xcp
