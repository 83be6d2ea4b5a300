// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// Base types of the STM32F0 port.
#ifndef KVR_TYPES_H
#define KVR_TYPES_H

#include <cstdint>

using kvr_bool = std::uint8_t;
using kvr_char = char;
using kvr_int8u = std::uint8_t;
using kvr_int8s = std::int8_t;
using kvr_int16u = std::uint16_t;
using kvr_int16s = std::int16_t;
using kvr_int32u = std::uint32_t;

// A 32-bit address on the chip. The host build runs the same logic against the chip model, where an
// address may also be a host pointer (the XCP station identifier is read through the MTA), so there
// it is pointer-sized.
#if defined(KVR_HOST)
using kvr_addr = std::uintptr_t;
#else
using kvr_addr = std::uint32_t;
static_assert(sizeof(void*) == 4, "the target build is for a 32-bit core");
#endif

inline constexpr kvr_bool KVR_TRUE = 1;
inline constexpr kvr_bool KVR_FALSE = 0;
#define KVR_NULL nullptr

#endif
