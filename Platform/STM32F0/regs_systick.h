// Cortex-M0 SysTick.
#ifndef KVR_REGS_SYSTICK_H
#define KVR_REGS_SYSTICK_H

#include <cstdint>

inline constexpr std::uint32_t SYSTICK_BASE = 0xE000E010u;
inline constexpr std::uint32_t SYSTICK_CTRL = SYSTICK_BASE + 0x00u;
inline constexpr std::uint32_t SYSTICK_LOAD = SYSTICK_BASE + 0x04u;
inline constexpr std::uint32_t SYSTICK_VAL = SYSTICK_BASE + 0x08u;
inline constexpr std::uint32_t SYSTICK_CALIB = SYSTICK_BASE + 0x0Cu;

inline constexpr std::uint32_t SYSTICK_CTRL_ENABLE = 1u << 0;
inline constexpr std::uint32_t SYSTICK_CTRL_TICKINT = 1u << 1;
inline constexpr std::uint32_t SYSTICK_CTRL_CLKSOURCE = 1u << 2;
inline constexpr std::uint32_t SYSTICK_CTRL_COUNTFLAG = 1u << 16;
inline constexpr std::uint32_t SYSTICK_LOAD_RELOAD_MAX = 0x00FFFFFFu;

#endif
