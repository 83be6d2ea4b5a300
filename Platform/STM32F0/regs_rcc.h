// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// RCC register map (RM0091, section 6.4).
#ifndef KVR_REGS_RCC_H
#define KVR_REGS_RCC_H

#include <cstdint>

#include "MemoryMap/memory_map.h"
#include "mmio.h"

// Describes the reset and clock controller: oscillators and the PLL in CR and CR2, clock selection
// in the CFGR registers, and per-peripheral reset and enable bits. RCC + RCC_CFGR gives an MmioReg
// through the typed operator+. Bringing up a clock follows one path: switch the source on, wait
// for its ready flag, select it in SW and wait until SWS agrees.
enum class RccBlock : std::uint32_t {};
enum class RccReg : std::uint32_t {};
constexpr MmioReg operator+(RccBlock block, RccReg offset) { return MmioAt(block, offset); }
constexpr RccBlock RCC{RCC_BASE};

constexpr RccReg RCC_CR{0x00u};
constexpr RccReg RCC_CFGR{0x04u};
constexpr RccReg RCC_CIR{0x08u};
constexpr RccReg RCC_APB2RSTR{0x0Cu};
constexpr RccReg RCC_APB1RSTR{0x10u};
constexpr RccReg RCC_AHBENR{0x14u};
constexpr RccReg RCC_APB2ENR{0x18u};
constexpr RccReg RCC_APB1ENR{0x1Cu};
constexpr RccReg RCC_CSR{0x24u};
constexpr RccReg RCC_AHBRSTR{0x28u};
constexpr RccReg RCC_CFGR2{0x2Cu};
constexpr RccReg RCC_CFGR3{0x30u};
constexpr RccReg RCC_CR2{0x34u};

// The ON bits are requests and the RDY bits the hardware's answers; a source must not be selected
// before it is ready.
inline constexpr std::uint32_t RCC_CR_HSION = 1u << 0;
inline constexpr std::uint32_t RCC_CR_HSIRDY = 1u << 1;
inline constexpr std::uint32_t RCC_CR_HSITRIM_Pos = 3;
inline constexpr std::uint32_t RCC_CR_HSITRIM_Msk = 0x1Fu << RCC_CR_HSITRIM_Pos;
// The middle of the five-bit trim range, to be shifted by HSITRIM_Pos before use.
inline constexpr std::uint32_t RCC_CR_HSITRIM_RESET = 0x10u;
inline constexpr std::uint32_t RCC_CR_HSEON = 1u << 16;
inline constexpr std::uint32_t RCC_CR_HSERDY = 1u << 17;
// Can be changed only while HSEON is clear.
inline constexpr std::uint32_t RCC_CR_HSEBYP = 1u << 18;
inline constexpr std::uint32_t RCC_CR_CSSON = 1u << 19;
// The PLL's source, multiplier and predivider have to be set while it is off, so a running PLL is
// stopped first and PLLRDY awaited.
inline constexpr std::uint32_t RCC_CR_PLLON = 1u << 24;
inline constexpr std::uint32_t RCC_CR_PLLRDY = 1u << 25;

// SW asks for a system clock and SWS, two bits higher, tells which one is in use. The encodings
// match: PLL is 0x2 in both, thus 0x2 in SW and 0x8 in SWS.
inline constexpr std::uint32_t RCC_CFGR_SW_Msk = 0x3u << 0;
inline constexpr std::uint32_t RCC_CFGR_SW_HSI = 0x0u << 0;
inline constexpr std::uint32_t RCC_CFGR_SW_PLL = 0x2u << 0;
inline constexpr std::uint32_t RCC_CFGR_SWS_Msk = 0x3u << 2;
inline constexpr std::uint32_t RCC_CFGR_SWS_HSI = 0x0u << 2;
inline constexpr std::uint32_t RCC_CFGR_SWS_HSE = 0x1u << 2;
inline constexpr std::uint32_t RCC_CFGR_SWS_PLL = 0x2u << 2;
inline constexpr std::uint32_t RCC_CFGR_SWS_HSI48 = 0x3u << 2;
inline constexpr std::uint32_t RCC_CFGR_HPRE_Pos = 4;
inline constexpr std::uint32_t RCC_CFGR_HPRE_Msk = 0xFu << RCC_CFGR_HPRE_Pos;
inline constexpr std::uint32_t RCC_CFGR_PPRE_Pos = 8;
inline constexpr std::uint32_t RCC_CFGR_PPRE_Msk = 0x7u << RCC_CFGR_PPRE_Pos;
inline constexpr std::uint32_t RCC_CFGR_PLLSRC_Pos = 15;
inline constexpr std::uint32_t RCC_CFGR_PLLSRC_Msk = 0x3u << RCC_CFGR_PLLSRC_Pos;
inline constexpr std::uint32_t RCC_CFGR_PLLSRC_HSI_PREDIV = 0x1u << RCC_CFGR_PLLSRC_Pos;
inline constexpr std::uint32_t RCC_CFGR_PLLSRC_HSE_PREDIV = 0x2u << RCC_CFGR_PLLSRC_Pos;
inline constexpr std::uint32_t RCC_CFGR_PLLSRC_HSI48_PREDIV = 0x3u << RCC_CFGR_PLLSRC_Pos;
inline constexpr std::uint32_t RCC_CFGR_PLLMUL_Pos = 18;
inline constexpr std::uint32_t RCC_CFGR_PLLMUL_Msk = 0xFu << RCC_CFGR_PLLMUL_Pos;
// The field holds the factor less two: 12 is stored as 10, or 0xA.
inline constexpr std::uint32_t RCC_CFGR_PLLMUL12 = 0xAu << RCC_CFGR_PLLMUL_Pos;
inline constexpr std::uint32_t RCC_CFGR2_PREDIV_Msk = 0xFu;
// The field holds the divisor less one. With an 8 MHz source, dividing by 2 and multiplying by 12
// gives 8 / 2 * 12 = 48 MHz.
inline constexpr std::uint32_t RCC_CFGR2_PREDIV_DIV2 = 0x1u;
// UsartKernelClockHz reads this field to find the clock that USART2's baud rate is divided from.
inline constexpr std::uint32_t RCC_CFGR3_USART2SW_Msk = 0x3u << 16;
inline constexpr std::uint32_t RCC_CFGR3_USART2SW_PCLK = 0x0u << 16;
inline constexpr std::uint32_t RCC_CR2_HSI14ON = 1u << 0;
inline constexpr std::uint32_t RCC_CR2_HSI48ON = 1u << 16;
inline constexpr std::uint32_t RCC_CIR_RDYC_ALL = 0xFFu << 16;  // LSIRDYC to CSSC: clear every flag

// A reset bit holds its peripheral in reset until software clears it again, so a reset takes two
// writes.
inline constexpr std::uint32_t RCC_APB2RSTR_SYSCFGRST = 1u << 0;
inline constexpr std::uint32_t RCC_APB1RSTR_USART2RST = 1u << 17;
inline constexpr std::uint32_t RCC_APB1RSTR_CANRST = 1u << 25;
inline constexpr std::uint32_t RCC_APB1RSTR_PWRRST = 1u << 28;
// A peripheral's registers do not respond until its clock is enabled, so these bits come before
// any other access to it.
inline constexpr std::uint32_t RCC_AHBENR_GPIOAEN = 1u << 17;
inline constexpr std::uint32_t RCC_AHBENR_GPIOBEN = 1u << 18;
inline constexpr std::uint32_t RCC_AHBENR_GPIOCEN = 1u << 19;
inline constexpr std::uint32_t RCC_AHBENR_GPIOFEN = 1u << 22;
inline constexpr std::uint32_t RCC_APB2ENR_SYSCFGEN = 1u << 0;
inline constexpr std::uint32_t RCC_APB1ENR_USART2EN = 1u << 17;
inline constexpr std::uint32_t RCC_APB1ENR_CANEN = 1u << 25;
inline constexpr std::uint32_t RCC_APB1ENR_PWREN = 1u << 28;
inline constexpr std::uint32_t RCC_CSR_RMVF = 1u << 24;
inline constexpr std::uint32_t RCC_AHBRSTR_GPIOARST = 1u << 17;
inline constexpr std::uint32_t RCC_AHBRSTR_GPIOFRST = 1u << 22;

inline constexpr std::uint32_t HSI_VALUE = 8000000u;
// Has to match the clock source fitted on the board, or rates computed from it come out wrong.
inline constexpr std::uint32_t HSE_VALUE = 8000000u;
inline constexpr std::uint32_t HSI48_VALUE = 48000000u;

#endif
