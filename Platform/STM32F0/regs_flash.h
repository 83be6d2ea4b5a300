// Flash memory interface register map (RM0091, section 3.5) and the main flash array.
#ifndef KVR_REGS_FLASH_H
#define KVR_REGS_FLASH_H

#include <cstdint>

inline constexpr std::uint32_t FLASH_BASE = 0x08000000u;  // main flash array
inline constexpr std::uint32_t FLASH_BANK1_END = 0x0803FFFFu;
inline constexpr std::uint32_t FLASH_PAGE_SIZE = 0x800u;

inline constexpr std::uint32_t FLASH_R_BASE = 0x40022000u;  // the interface's registers
inline constexpr std::uint32_t FLASH_ACR = FLASH_R_BASE + 0x00u;
inline constexpr std::uint32_t FLASH_KEYR = FLASH_R_BASE + 0x04u;
inline constexpr std::uint32_t FLASH_SR = FLASH_R_BASE + 0x0Cu;
inline constexpr std::uint32_t FLASH_CR = FLASH_R_BASE + 0x10u;
inline constexpr std::uint32_t FLASH_AR = FLASH_R_BASE + 0x14u;

inline constexpr std::uint32_t FLASH_ACR_LATENCY_Msk = 0x7u << 0;
inline constexpr std::uint32_t FLASH_ACR_LATENCY = 0x1u << 0;  // one wait state, for 24 to 48 MHz
inline constexpr std::uint32_t FLASH_ACR_PRFTBE = 1u << 4;
inline constexpr std::uint32_t FLASH_ACR_PRFTBS = 1u << 5;

inline constexpr std::uint32_t FLASH_KEY1 = 0x45670123u;
inline constexpr std::uint32_t FLASH_KEY2 = 0xCDEF89ABu;

inline constexpr std::uint32_t FLASH_SR_BSY = 1u << 0;
inline constexpr std::uint32_t FLASH_SR_PGERR = 1u << 2;
inline constexpr std::uint32_t FLASH_SR_WRPRTERR = 1u << 4;
inline constexpr std::uint32_t FLASH_SR_EOP = 1u << 5;

inline constexpr std::uint32_t FLASH_CR_PG = 1u << 0;
inline constexpr std::uint32_t FLASH_CR_PER = 1u << 1;
inline constexpr std::uint32_t FLASH_CR_MER = 1u << 2;
inline constexpr std::uint32_t FLASH_CR_STRT = 1u << 6;
inline constexpr std::uint32_t FLASH_CR_LOCK = 1u << 7;

#endif
