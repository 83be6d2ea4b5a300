// SYSCFG register map (RM0091, section 10.1).
#ifndef KVR_REGS_SYSCFG_H
#define KVR_REGS_SYSCFG_H

#include <cstdint>

inline constexpr std::uint32_t SYSCFG_BASE = 0x40010000u;
inline constexpr std::uint32_t SYSCFG_CFGR1 = SYSCFG_BASE + 0x00u;

// What address 0 shows.
inline constexpr std::uint32_t SYSCFG_CFGR1_MEM_MODE_Msk = 0x3u;
inline constexpr std::uint32_t SYSCFG_CFGR1_MEM_MODE_FLASH = 0x0u;
inline constexpr std::uint32_t SYSCFG_CFGR1_MEM_MODE_SYSTEM = 0x1u;
inline constexpr std::uint32_t SYSCFG_CFGR1_MEM_MODE_SRAM = 0x3u;

#endif
