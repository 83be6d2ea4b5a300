// The Cortex-M0 system control block registers that our platform layer uses.
#ifndef KVR_REGS_SCB_H
#define KVR_REGS_SCB_H

#include <cstdint>

inline constexpr std::uint32_t SCB_ICSR = 0xE000ED04u;
inline constexpr std::uint32_t SCB_SHPR3 = 0xE000ED20u;

inline constexpr std::uint32_t SCB_ICSR_PENDSTCLR = 1u << 25;

// The Cortex-M0 keeps two priority bits, the top ones of each 8-bit field.
inline constexpr std::uint32_t NVIC_PRIO_BITS = 2;
inline constexpr std::uint32_t SCB_SHPR3_PRI_15_Pos = 24;  // SysTick
inline constexpr std::uint32_t SCB_SHPR3_PRI_15_Msk = 0xFFu << SCB_SHPR3_PRI_15_Pos;

#endif
