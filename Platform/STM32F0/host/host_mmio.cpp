// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// The host build's side of the register shim: target addresses go to the installed chip model,
// anything else is host memory (such as the XCP station identifier read through the MTA).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Platform/STM32F0/host/host_shim.h"
#include "mmio.h"

namespace host_shim {

namespace {
chip::Chip* g_chip = nullptr;
Core* g_core = nullptr;

[[noreturn]] void NothingInstalled() {
  std::fprintf(stderr, "host shim: no chip installed (host_shim::Install)\n");
  std::abort();
}
}  // namespace

void Install(chip::Chip* chip, Core* core) {
  g_chip = chip;
  g_core = core;
}

chip::Chip& CurrentChip() {
  if (g_chip == nullptr) NothingInstalled();
  return *g_chip;
}

Core& CurrentCore() {
  if (g_core == nullptr) NothingInstalled();
  return *g_core;
}

}  // namespace host_shim

namespace {
template <typename T>
T Load(std::uintptr_t addr) {
  if (chip::Chip::IsTargetAddress(addr))
    return static_cast<T>(host_shim::CurrentChip().Read(static_cast<std::uint32_t>(addr), sizeof(T)));
  T v;
  // Any other address is one of the host's own: the shim's purpose is to turn it back into a pointer.
  std::memcpy(&v, reinterpret_cast<const void*>(addr), sizeof(T));  // NOLINT(performance-no-int-to-ptr)
  return v;
}
template <typename T>
void Store(std::uintptr_t addr, T value) {
  if (chip::Chip::IsTargetAddress(addr)) {
    host_shim::CurrentChip().Write(static_cast<std::uint32_t>(addr), value, sizeof(T));
    return;
  }
  std::memcpy(reinterpret_cast<void*>(addr), &value, sizeof(T));  // NOLINT(performance-no-int-to-ptr)
}
}  // namespace

std::uint8_t MmioRead8(std::uintptr_t addr) { return Load<std::uint8_t>(addr); }
std::uint16_t MmioRead16(std::uintptr_t addr) { return Load<std::uint16_t>(addr); }
std::uint32_t MmioRead32(std::uintptr_t addr) { return Load<std::uint32_t>(addr); }
void MmioWrite8(std::uintptr_t addr, std::uint8_t value) { Store(addr, value); }
void MmioWrite16(std::uintptr_t addr, std::uint16_t value) { Store(addr, value); }
void MmioWrite32(std::uintptr_t addr, std::uint32_t value) { Store(addr, value); }
void CoreIrqDisable() { host_shim::CurrentCore().primask = true; }
void CoreIrqEnable() {
  host_shim::Core& core = host_shim::CurrentCore();
  core.primask = false;
  if (core.on_irq_enable) core.on_irq_enable();
}
void CoreCallProgram(std::uintptr_t entry) {
  const host_shim::Core& core = host_shim::CurrentCore();
  if (core.on_program_entry) core.on_program_entry(static_cast<std::uint32_t>(entry));
}
