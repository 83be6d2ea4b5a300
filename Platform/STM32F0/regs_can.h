// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// bxCAN register map (RM0091, section 29.9). Mailbox and FIFO registers repeat with a stride of
// 0x10, filter banks with a stride of 8.
#ifndef KVR_REGS_CAN_H
#define KVR_REGS_CAN_H

#include <cstdint>

#include "MemoryMap/memory_map.h"
#include "mmio.h"

// Turns the CAN controller's base and register offsets into MmioReg values, so an access reads as
// CAN + CAN_MCR. Blocks and offsets are separate scoped enums, and the operator+ here accepts just
// this pair, so a bare integer does not convert to an offset. Offsets are named for transmit
// mailbox 0, FIFO 0 and filter bank 0; the strides lead to the others.
enum class CanBlock : std::uint32_t {};
enum class CanReg : std::uint32_t {};
constexpr MmioReg operator+(CanBlock block, CanReg offset) { return MmioAt(block, offset); }
constexpr CanBlock CAN{CAN_BASE};

constexpr CanReg CAN_MCR{0x000u};
constexpr CanReg CAN_MSR{0x004u};
constexpr CanReg CAN_TSR{0x008u};
constexpr CanReg CAN_RF0R{0x00Cu};
constexpr CanReg CAN_BTR{0x01Cu};
// Mailbox n's registers start at 0x180 + n * 0x10, so mailbox 2's identifier register is at 0x1A0.
inline constexpr std::uint32_t CAN_MAILBOX_STRIDE = 0x10u;
constexpr CanReg CAN_TI0R{0x180u};
constexpr CanReg CAN_TDT0R{0x184u};
constexpr CanReg CAN_TDL0R{0x188u};
constexpr CanReg CAN_TDH0R{0x18Cu};
constexpr CanReg CAN_RI0R{0x1B0u};
constexpr CanReg CAN_RDT0R{0x1B4u};
constexpr CanReg CAN_RDL0R{0x1B8u};
constexpr CanReg CAN_RDH0R{0x1BCu};
constexpr CanReg CAN_FMR{0x200u};
constexpr CanReg CAN_FM1R{0x204u};
constexpr CanReg CAN_FS1R{0x20Cu};
constexpr CanReg CAN_FFA1R{0x214u};
constexpr CanReg CAN_FA1R{0x21Cu};
constexpr CanReg CAN_F0R1{0x240u};
constexpr CanReg CAN_F0R2{0x244u};
// A bank is a pair of words: bank 13, the last, has them at 0x2A8 and 0x2AC.
inline constexpr std::uint32_t CAN_FILTER_STRIDE = 0x8u;
inline constexpr std::uint32_t CAN_FILTER_BANKS = 14u;
inline constexpr std::uint32_t CAN_TX_MAILBOXES = 3u;

inline constexpr std::uint32_t CAN_MCR_INRQ = 1u << 0;
inline constexpr std::uint32_t CAN_MCR_SLEEP = 1u << 1;
inline constexpr std::uint32_t CAN_MCR_TXFP = 1u << 2;
inline constexpr std::uint32_t CAN_MCR_RFLM = 1u << 3;
inline constexpr std::uint32_t CAN_MCR_NART = 1u << 4;
inline constexpr std::uint32_t CAN_MCR_AWUM = 1u << 5;
inline constexpr std::uint32_t CAN_MCR_ABOM = 1u << 6;
inline constexpr std::uint32_t CAN_MCR_TTCM = 1u << 7;

// The hardware's answers to INRQ and SLEEP. A mode change is complete when the matching bit here
// follows the request, so code has to wait for it.
inline constexpr std::uint32_t CAN_MSR_INAK = 1u << 0;
inline constexpr std::uint32_t CAN_MSR_SLAK = 1u << 1;

// The abort bits are eight apart: mailbox n's is bit 7 + 8 * n.
inline constexpr std::uint32_t CAN_TSR_ABRQ0 = 1u << 7;
inline constexpr std::uint32_t CAN_TSR_ABRQ1 = 1u << 15;
inline constexpr std::uint32_t CAN_TSR_ABRQ2 = 1u << 23;
// Names the next free mailbox, which means something only while at least one TME bit is set.
inline constexpr std::uint32_t CAN_TSR_CODE_Pos = 24;
inline constexpr std::uint32_t CAN_TSR_CODE_Msk = 0x3u << CAN_TSR_CODE_Pos;
inline constexpr std::uint32_t CAN_TSR_TME_Pos = 26;
inline constexpr std::uint32_t CAN_TSR_TME0 = 1u << 26;
inline constexpr std::uint32_t CAN_TSR_TME1 = 1u << 27;
inline constexpr std::uint32_t CAN_TSR_TME2 = 1u << 28;
inline constexpr std::uint32_t CAN_TSR_TME_Msk = CAN_TSR_TME0 | CAN_TSR_TME1 | CAN_TSR_TME2;

inline constexpr std::uint32_t CAN_RF0R_FMP0_Msk = 0x3u;
// Setting this releases the FIFO's oldest frame, so its identifier, length and data must be read
// first.
inline constexpr std::uint32_t CAN_RF0R_RFOM0 = 1u << 5;

inline constexpr std::uint32_t CAN_BTR_BRP_Msk = 0x3FFu;
inline constexpr std::uint32_t CAN_BTR_TS1_Pos = 16;
inline constexpr std::uint32_t CAN_BTR_TS1_Msk = 0xFu << CAN_BTR_TS1_Pos;
inline constexpr std::uint32_t CAN_BTR_TS2_Pos = 20;
inline constexpr std::uint32_t CAN_BTR_TS2_Msk = 0x7u << CAN_BTR_TS2_Pos;
inline constexpr std::uint32_t CAN_BTR_SJW_Pos = 24;
inline constexpr std::uint32_t CAN_BTR_SJW_Msk = 0x3u << CAN_BTR_SJW_Pos;

// TIxR and RIxR share the identifier layout.
inline constexpr std::uint32_t CAN_TI0R_TXRQ = 1u << 0;
inline constexpr std::uint32_t CAN_TI0R_RTR = 1u << 1;
inline constexpr std::uint32_t CAN_TI0R_IDE = 1u << 2;
inline constexpr std::uint32_t CAN_TI0R_EXID_Pos = 3;
// A standard identifier sits in the top 11 bits: 0x123 becomes 0x24600000.
inline constexpr std::uint32_t CAN_TI0R_STID_Pos = 21;
inline constexpr std::uint32_t CAN_TDT0R_DLC_Msk = 0xFu;
inline constexpr std::uint32_t CAN_TDT0R_TGT = 1u << 8;
inline constexpr std::uint32_t CAN_RDT0R_FMI_Pos = 8;
inline constexpr std::uint32_t CAN_RDT0R_TIME_Pos = 16;

// Filter initialisation mode; reception is off while it is set, so it has to be cleared after the
// banks are written.
inline constexpr std::uint32_t CAN_FMR_FINIT = 1u << 0;

#endif
