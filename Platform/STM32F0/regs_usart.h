// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// USART register map (RM0091, section 27.8): the instances, the registers' offsets, the bits we use.
#ifndef KVR_REGS_USART_H
#define KVR_REGS_USART_H

#include <cstdint>

#include "MemoryMap/memory_map.h"
#include "mmio.h"

// Maps USART2's registers and the bits for set-up and polled transfer. USART2 + USART_CR1 yields
// an MmioReg through the typed operator+. LL_USART_Init fills CR1 to CR3 and BRR while UE is
// clear; after that, bytes pass through RDR and TDR as the ISR flags allow.
enum class UsartBlock : std::uint32_t {};
enum class UsartReg : std::uint32_t {};
constexpr MmioReg operator+(UsartBlock block, UsartReg offset) { return MmioAt(block, offset); }
constexpr UsartBlock USART2{USART2_BASE};

constexpr UsartReg USART_CR1{0x00u};
constexpr UsartReg USART_CR2{0x04u};
constexpr UsartReg USART_CR3{0x08u};
constexpr UsartReg USART_BRR{0x0Cu};
constexpr UsartReg USART_ISR{0x1Cu};
constexpr UsartReg USART_RDR{0x24u};
constexpr UsartReg USART_TDR{0x28u};

inline constexpr std::uint32_t USART_CR1_UE = 1u << 0;
inline constexpr std::uint32_t USART_CR1_RE = 1u << 2;
inline constexpr std::uint32_t USART_CR1_TE = 1u << 3;
inline constexpr std::uint32_t USART_CR1_PS = 1u << 9;
inline constexpr std::uint32_t USART_CR1_PCE = 1u << 10;
// The word length counts the parity bit, so 8 data bits plus parity need the 9-bit setting, M0
// alone.
inline constexpr std::uint32_t USART_CR1_M0 = 1u << 12;
inline constexpr std::uint32_t USART_CR1_OVER8 = 1u << 15;
inline constexpr std::uint32_t USART_CR1_M1 = 1u << 28;
// The length field is split over bits 12 and 28; both must be cleared to get 8-bit words.
inline constexpr std::uint32_t USART_CR1_M = USART_CR1_M0 | USART_CR1_M1;

inline constexpr std::uint32_t USART_CR2_CLKEN = 1u << 11;
inline constexpr std::uint32_t USART_CR2_STOP_Pos = 12;
inline constexpr std::uint32_t USART_CR2_STOP_Msk = 0x3u << USART_CR2_STOP_Pos;
inline constexpr std::uint32_t USART_CR2_LINEN = 1u << 14;

inline constexpr std::uint32_t USART_CR3_IREN = 1u << 1;
inline constexpr std::uint32_t USART_CR3_HDSEL = 1u << 3;
inline constexpr std::uint32_t USART_CR3_SCEN = 1u << 5;
inline constexpr std::uint32_t USART_CR3_RTSE = 1u << 8;
inline constexpr std::uint32_t USART_CR3_CTSE = 1u << 9;
inline constexpr std::uint32_t USART_CR3_CTSIE = 1u << 10;
inline constexpr std::uint32_t USART_CR3_OVRDIS = 1u << 12;

inline constexpr std::uint32_t USART_ISR_RXNE = 1u << 5;
// TXE says TDR can take another byte, TC that the line has gone quiet. Before the USART is
// disabled, TC is the one to wait for.
inline constexpr std::uint32_t USART_ISR_TC = 1u << 6;
inline constexpr std::uint32_t USART_ISR_TXE = 1u << 7;

#endif
