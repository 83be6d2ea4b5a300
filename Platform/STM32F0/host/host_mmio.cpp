// The host build's side of the register shim: target addresses go to the installed chip model,
// anything else is host memory (such as the XCP station identifier read through the MTA).
#include <cstdint>
#include <cstring>

#include "Chip/chip.h"
#include "mmio.h"

namespace {
template <typename T>
T Load(std::uintptr_t addr) {
  if (chip::Chip::IsTargetAddress(addr))
    return static_cast<T>(chip::Current().Read(static_cast<std::uint32_t>(addr), sizeof(T)));
  T v;
  std::memcpy(&v, reinterpret_cast<const void*>(addr), sizeof(T));
  return v;
}
template <typename T>
void Store(std::uintptr_t addr, T value) {
  if (chip::Chip::IsTargetAddress(addr)) {
    chip::Current().Write(static_cast<std::uint32_t>(addr), value, sizeof(T));
    return;
  }
  std::memcpy(reinterpret_cast<void*>(addr), &value, sizeof(T));
}
}  // namespace

std::uint8_t MmioRead8(std::uintptr_t addr) { return Load<std::uint8_t>(addr); }
std::uint16_t MmioRead16(std::uintptr_t addr) { return Load<std::uint16_t>(addr); }
std::uint32_t MmioRead32(std::uintptr_t addr) { return Load<std::uint32_t>(addr); }
void MmioWrite8(std::uintptr_t addr, std::uint8_t value) { Store(addr, value); }
void MmioWrite16(std::uintptr_t addr, std::uint16_t value) { Store(addr, value); }
void MmioWrite32(std::uintptr_t addr, std::uint32_t value) { Store(addr, value); }
void CoreIrqDisable() { chip::Current().primask = true; }
void CoreIrqEnable() { chip::Current().primask = false; }
// The host cannot run ARM code: it records the entry and returns, as a program that returned would.
void CoreCallProgram(std::uintptr_t entry) {
  chip::Chip& mcu = chip::Current();
  mcu.program_entries.push_back(static_cast<std::uint32_t>(entry));
  if (mcu.on_program_entry) mcu.on_program_entry(static_cast<std::uint32_t>(entry));
}
