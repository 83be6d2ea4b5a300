// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// Fuzz target: arbitrary command packets to the XCP slave, the chip model underneath. After every
// input, nothing outside the user program area may have been programmed or erased, and a CONNECT
// must still be answered. A bus fault of the model aborts, and so does any sanitizer finding.
//
// Input: packets one after another, each a length byte (taken modulo 64, plus 1) and that many
// bytes (missing ones read as 0). Inputs start in a session.
#include <cstdint>
#include <cstring>

#include "Tests/fuzz/session.h"
#include "boot.h"

namespace {

constexpr std::size_t kMaxCto = 64;
const std::uint8_t kConnect[] = {0xFF, 0x00};

// A packet of len bytes, the first `have` of them given, in a buffer of the dispatcher's size, as
// the links hand it over.
void Deliver(const std::uint8_t* bytes, std::size_t have, std::size_t len) {
  std::uint8_t packet[kMaxCto] = {};
  std::memcpy(packet, bytes, have);
  XcpPacketReceived(packet, static_cast<kvr_int8u>(len));
}

// The session every input starts in: booted, with a host connected.
kvr::fuzz::Session& Connected() {
  return kvr::fuzz::SavedSession([](kvr::fuzz::Session& session) {
    Deliver(kConnect, sizeof kConnect, sizeof kConnect);
    return session.Line() == kvr::fuzz::kConnectFrame;
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kvr::fuzz::Session& session = Connected();
  session.Restore();

  std::size_t at = 0;
  // A started user program ends the bootloader's part.
  while (at < size && !session.started()) {
    const std::size_t len = data[at++] % kMaxCto + 1;
    const std::size_t have = len < size - at ? len : size - at;
    session.Call([&] { Deliver(data + at, have, len); });
    at += have;
  }

  session.CheckFlash();
  if (!session.started()) {
    session.Line();
    Deliver(kConnect, sizeof kConnect, sizeof kConnect);
    if (session.Line() != kvr::fuzz::kConnectFrame) kvr::fuzz::Finding("CONNECT is no longer answered");
  }
  return 0;
}
