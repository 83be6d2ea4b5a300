// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// Bus faults of the chip model: what the core would take as a HardFault.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace chip {

enum class FaultKind { kUnmapped, kBadWidth, kReadOnly, kTooFewWaitStates };

struct Fault {
  FaultKind kind;
  std::uint32_t addr;
  unsigned size;
  bool write;
  std::string what;
};

std::string Describe(const Fault& f);

class FaultSink {
 public:
  using Handler = std::function<void(const Fault&)>;
  // Without a handler a fault prints itself and aborts: a host test then fails loudly.
  void SetHandler(Handler h) { handler_ = std::move(h); }
  void Raise(const Fault& f);
  unsigned count() const { return count_; }

 private:
  Handler handler_;
  unsigned count_ = 0;
};

}  // namespace chip
