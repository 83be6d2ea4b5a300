// GPIO register map (RM0091, section 8.4). A port is named by its base address; the registers are
// offsets from it.
#ifndef KVR_REGS_GPIO_H
#define KVR_REGS_GPIO_H

#include <cstdint>

inline constexpr std::uint32_t GPIOA = 0x48000000u;
inline constexpr std::uint32_t GPIOB = 0x48000400u;
inline constexpr std::uint32_t GPIOC = 0x48000800u;
inline constexpr std::uint32_t GPIOF = 0x48001400u;

inline constexpr std::uint32_t GPIO_MODER = 0x00u;
inline constexpr std::uint32_t GPIO_OTYPER = 0x04u;
inline constexpr std::uint32_t GPIO_OSPEEDR = 0x08u;
inline constexpr std::uint32_t GPIO_PUPDR = 0x0Cu;
inline constexpr std::uint32_t GPIO_IDR = 0x10u;
inline constexpr std::uint32_t GPIO_ODR = 0x14u;
inline constexpr std::uint32_t GPIO_BSRR = 0x18u;
inline constexpr std::uint32_t GPIO_AFRL = 0x20u;
inline constexpr std::uint32_t GPIO_AFRH = 0x24u;
inline constexpr std::uint32_t GPIO_BRR = 0x28u;

// Two-bit fields per pin in MODER, OSPEEDR and PUPDR; four-bit fields in AFRL (pins 0-7) and AFRH (8-15).
inline constexpr std::uint32_t GPIO_MODER_INPUT = 0x0u;
inline constexpr std::uint32_t GPIO_MODER_OUTPUT = 0x1u;
inline constexpr std::uint32_t GPIO_MODER_ALTERNATE = 0x2u;
inline constexpr std::uint32_t GPIO_MODER_ANALOG = 0x3u;
inline constexpr std::uint32_t GPIO_OSPEEDR_LOW = 0x0u;
inline constexpr std::uint32_t GPIO_OSPEEDR_MEDIUM = 0x1u;
inline constexpr std::uint32_t GPIO_OSPEEDR_HIGH = 0x3u;
inline constexpr std::uint32_t GPIO_PUPDR_NONE = 0x0u;
inline constexpr std::uint32_t GPIO_PUPDR_UP = 0x1u;
inline constexpr std::uint32_t GPIO_PUPDR_DOWN = 0x2u;
inline constexpr std::uint32_t GPIO_OTYPER_OPENDRAIN = 0x1u;

#endif
