#include "Host/vboard/can_bits.h"

#include <cstdint>

namespace vboard {

namespace {
void Push(std::vector<bool>& bits, std::uint32_t value, unsigned n) {
  for (unsigned i = n; i-- > 0;) bits.push_back(((value >> i) & 1u) != 0);
}
}  // namespace

std::vector<bool> CanFrameBits(const chip::CanFrame& f) {
  std::vector<bool> raw;  // from SOF to the last CRC bit, before stuffing; true: recessive
  raw.push_back(false);   // SOF
  if (f.extended) {
    Push(raw, f.id >> 18, 11);
    raw.push_back(true);  // SRR
    raw.push_back(true);  // IDE
    Push(raw, f.id & 0x3FFFFu, 18);
    raw.push_back(f.remote);
    raw.push_back(false);  // r1
    raw.push_back(false);  // r0
  } else {
    Push(raw, f.id, 11);
    raw.push_back(f.remote);
    raw.push_back(false);  // IDE
    raw.push_back(false);  // r0
  }
  Push(raw, f.dlc, 4);
  for (unsigned i = 0; i < f.DataBytes(); ++i) Push(raw, f.data[i], 8);
  std::uint32_t crc = 0;  // CRC-15, x^15 + x^14 + x^10 + x^8 + x^7 + x^4 + x^3 + 1
  for (bool b : raw) {
    const bool top = ((crc >> 14) & 1u) != 0;
    crc = (crc << 1) & 0x7FFFu;
    if (b != top) crc ^= 0x4599u;
  }
  Push(raw, crc, 15);
  // After five equal bits the sender puts in one of the other level.
  std::vector<bool> out;
  unsigned run = 0;
  bool last = true;
  for (bool b : raw) {
    run = (!out.empty() && b == last) ? run + 1 : 1;
    out.push_back(b);
    last = b;
    if (run == 5) {
      out.push_back(!b);
      last = !b;
      run = 1;
    }
  }
  return out;
}

}  // namespace vboard
