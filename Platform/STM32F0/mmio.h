// The one way to registers, target memory and the core's special operations. On the chip these are
// plain volatile accesses and single instructions; the host build routes them into the chip model.
#ifndef KVR_MMIO_H
#define KVR_MMIO_H

#include <cstdint>

#if defined(KVR_HOST)

std::uint8_t MmioRead8(std::uintptr_t addr);
std::uint16_t MmioRead16(std::uintptr_t addr);
std::uint32_t MmioRead32(std::uintptr_t addr);
void MmioWrite8(std::uintptr_t addr, std::uint8_t value);
void MmioWrite16(std::uintptr_t addr, std::uint16_t value);
void MmioWrite32(std::uintptr_t addr, std::uint32_t value);
void CoreIrqDisable();
void CoreIrqEnable();
void CoreCallProgram(std::uintptr_t entry);

#else

inline std::uint8_t MmioRead8(std::uintptr_t addr) { return *reinterpret_cast<volatile std::uint8_t*>(addr); }
inline std::uint16_t MmioRead16(std::uintptr_t addr) { return *reinterpret_cast<volatile std::uint16_t*>(addr); }
inline std::uint32_t MmioRead32(std::uintptr_t addr) { return *reinterpret_cast<volatile std::uint32_t*>(addr); }
inline void MmioWrite8(std::uintptr_t addr, std::uint8_t value) {
  *reinterpret_cast<volatile std::uint8_t*>(addr) = value;
}
inline void MmioWrite16(std::uintptr_t addr, std::uint16_t value) {
  *reinterpret_cast<volatile std::uint16_t*>(addr) = value;
}
inline void MmioWrite32(std::uintptr_t addr, std::uint32_t value) {
  *reinterpret_cast<volatile std::uint32_t*>(addr) = value;
}
inline void CoreIrqDisable() { __asm volatile("cpsid i" ::: "memory"); }
inline void CoreIrqEnable() { __asm volatile("cpsie i" ::: "memory"); }
// Enters code at entry (bit 0 set for Thumb) as a plain call on the current stack.
inline void CoreCallProgram(std::uintptr_t entry) { reinterpret_cast<void (*)(void)>(entry)(); }

#endif

// Read-modify-write helpers for the single-register operations of the platform layer.
inline void MmioSetBits32(std::uintptr_t addr, std::uint32_t bits) { MmioWrite32(addr, MmioRead32(addr) | bits); }
inline void MmioClearBits32(std::uintptr_t addr, std::uint32_t bits) { MmioWrite32(addr, MmioRead32(addr) & ~bits); }
inline void MmioModify32(std::uintptr_t addr, std::uint32_t clear, std::uint32_t set) {
  MmioWrite32(addr, (MmioRead32(addr) & ~clear) | set);
}

#endif
