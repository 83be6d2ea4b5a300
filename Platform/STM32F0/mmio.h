// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// The one way to registers, target memory and the core's special operations. On the chip these are
// plain volatile accesses and single instructions; the host build routes them into the chip model.
#ifndef KVR_MMIO_H
#define KVR_MMIO_H

#include <cstdint>

// A register, by its absolute address. The register operations below take nothing else, so a plain
// number or a register's offset cannot be taken for one.
struct MmioReg {
  std::uint32_t addr;
};

// A peripheral block and the offsets of its registers are enumerations of their own for each kind of
// block (GpioBlock and GpioReg, UsartBlock and UsartReg, ...), joined by that kind's `block + offset`,
// so that an offset adds only to a block of its own kind. Enumerations, not structs: their constants
// stay immediates, never objects in flash that the code would have to load first.
template <typename Block, typename Offset>
constexpr MmioReg MmioAt(Block block, Offset offset) {
  return MmioReg{static_cast<std::uint32_t>(block) + static_cast<std::uint32_t>(offset)};
}
// Banks of like registers (CAN mailboxes, FIFOs, filter banks): the one n strides further on.
constexpr MmioReg MmioNth(MmioReg first, std::uint32_t n, std::uint32_t stride) {
  return MmioReg{first.addr + n * stride};
}

#if defined(KVR_HOST)
#define KVR_MMIO_INLINE inline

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

// Always inlined: a register address known where the access is written stays known in the access.
#define KVR_MMIO_INLINE inline __attribute__((always_inline))

// GCC for Thumb-1 loads each register's absolute address from a literal word of its own. Split into
// a block base that an empty asm hides from the constant folder and an offset that fits the load's
// immediate, the registers near one another share one base register and one literal. The asm has
// no side effect, so equal bases merge; an address known only at run time is used as it is.
template <std::uintptr_t kReach>
KVR_MMIO_INLINE std::uintptr_t MmioNear(std::uintptr_t addr) {
  if (!__builtin_constant_p(addr)) return addr;
  std::uintptr_t base = addr & ~(kReach - 1u);
  __asm("" : "+l"(base));
  return base + (addr & (kReach - 1u));
}

KVR_MMIO_INLINE std::uint8_t MmioRead8(std::uintptr_t addr) {
  return *reinterpret_cast<volatile std::uint8_t*>(MmioNear<32>(addr));
}
KVR_MMIO_INLINE std::uint16_t MmioRead16(std::uintptr_t addr) {
  return *reinterpret_cast<volatile std::uint16_t*>(MmioNear<64>(addr));
}
KVR_MMIO_INLINE std::uint32_t MmioRead32(std::uintptr_t addr) {
  return *reinterpret_cast<volatile std::uint32_t*>(MmioNear<128>(addr));
}
KVR_MMIO_INLINE void MmioWrite8(std::uintptr_t addr, std::uint8_t value) {
  *reinterpret_cast<volatile std::uint8_t*>(MmioNear<32>(addr)) = value;
}
KVR_MMIO_INLINE void MmioWrite16(std::uintptr_t addr, std::uint16_t value) {
  *reinterpret_cast<volatile std::uint16_t*>(MmioNear<64>(addr)) = value;
}
KVR_MMIO_INLINE void MmioWrite32(std::uintptr_t addr, std::uint32_t value) {
  *reinterpret_cast<volatile std::uint32_t*>(MmioNear<128>(addr)) = value;
}
inline void CoreIrqDisable() { __asm volatile("cpsid i" ::: "memory"); }
inline void CoreIrqEnable() { __asm volatile("cpsie i" ::: "memory"); }
// Enters code at entry (bit 0 set for Thumb) as a plain call on the current stack.
inline void CoreCallProgram(std::uintptr_t entry) { reinterpret_cast<void (*)(void)>(entry)(); }

#endif

// Registers: one 32-bit access each, on the chip and into the chip model alike.
KVR_MMIO_INLINE std::uint32_t MmioRead32(MmioReg reg) { return MmioRead32(std::uintptr_t{reg.addr}); }
KVR_MMIO_INLINE void MmioWrite32(MmioReg reg, std::uint32_t value) { MmioWrite32(std::uintptr_t{reg.addr}, value); }
// Read-modify-write helpers for the single-register operations of the platform layer.
KVR_MMIO_INLINE void MmioSetBits32(MmioReg reg, std::uint32_t bits) { MmioWrite32(reg, MmioRead32(reg) | bits); }
KVR_MMIO_INLINE void MmioClearBits32(MmioReg reg, std::uint32_t bits) { MmioWrite32(reg, MmioRead32(reg) & ~bits); }
KVR_MMIO_INLINE void MmioModify32(MmioReg reg, std::uint32_t clear, std::uint32_t set) {
  MmioWrite32(reg, (MmioRead32(reg) & ~clear) | set);
}

#endif
