// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// The host's image readers and layout check under libFuzzer: whatever file a user hands to kavrion,
// the answer is an image or one clear refusal, never a crash, a hang or another kind of exception.
// What it reads must also survive writing as Intel HEX and S-record and reading back.
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <span>
#include <string>

#include "Host/image/image.h"
#include "Host/image/records.h"

namespace {

using namespace kavrion::image;

constexpr std::uint32_t kBinaryBase = 0x08002800;
const std::string kName = "input.img";

[[noreturn]] void Fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "%s: %s\n", what, detail.c_str());
  std::abort();
}

// A refusal or problem is one non-empty line.
void CheckMessage(const char* what, const std::string& message) {
  if (message.empty() || message.find('\n') != std::string::npos) Fail(what, "not one line: [" + message + "]");
}

void CheckSegments(const Image& image) {
  std::uint64_t end = 0;
  for (const Segment& seg : image.segments) {
    if (seg.bytes.empty()) Fail("empty segment", std::to_string(seg.address));
    if (seg.address < end && end != 0) Fail("segments unsorted or overlapping", std::to_string(seg.address));
    end = std::uint64_t{seg.address} + seg.bytes.size();
    if (end > (1ull << 32)) Fail("segment past 4 GB", std::to_string(seg.address));
  }
}

void RoundTrip(const Image& image, Format format) {
  const auto written = WriteRecords(image.segments, format, kName);
  if (ReadRecords(written, format, kName) != image.segments)
    Fail("round trip", format == Format::IntelHex ? "HEX" : "S-record");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Image image;
  try {
    image = Parse(std::span(data, size), kName, kBinaryBase);
  } catch (const Error& e) {
    const std::string message = e.what();
    CheckMessage("refusal", message);
    if (!message.starts_with(kName + ": ")) Fail("refusal without the file's name", message);
    return 0;
  }
  // Anything else thrown escapes, and libFuzzer reports it as a crash.
  CheckSegments(image);
  for (const Problem& p : CheckLayout(image)) CheckMessage("problem", p.message);
  const Image signed_image = Signed(image);
  CheckSegments(signed_image);
  if (SignatureWord(signed_image) != SignatureWord(image)) Fail("signing changed the signature", "");
  if (CheckLayout(signed_image).size() > CheckLayout(image).size()) Fail("signing added a problem", "");
  RoundTrip(image, Format::IntelHex);
  RoundTrip(image, Format::SRecord);
  return 0;
}
