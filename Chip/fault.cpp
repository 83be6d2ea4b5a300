// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
#include "Chip/fault.h"

#include <cstdio>
#include <cstdlib>

namespace chip {

// Turns a fault into one line of text and hands it to the handler, or prints it and aborts.
std::string Describe(const Fault& f) {
  // Indexed by FaultKind, so the order must follow the enum.
  static const char* const kKinds[] = {"unmapped address", "access of the wrong width", "write to read-only memory",
                                       "flash read with too few wait states"};
  char buf[160];
  std::snprintf(buf, sizeof buf, "%s: %u-byte %s at 0x%08X%s%s", kKinds[static_cast<int>(f.kind)], f.size,
                f.write ? "write" : "read", f.addr, f.what.empty() ? "" : " (", f.what.empty() ? "" : f.what.c_str());
  std::string s = buf;
  // Added after formatting, so the bracket closes even when snprintf cut a long text short.
  if (!f.what.empty()) s += ")";
  return s;
}

void FaultSink::Raise(const Fault& f) {
  ++count_;
  if (handler_) {
    handler_(f);
    return;
  }
  std::fprintf(stderr, "chip model: bus fault: %s\n", Describe(f).c_str());
  std::abort();
}

}  // namespace chip
