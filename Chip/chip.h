// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// The STM32F091RC as the host build and the virtual board see it: memories, bus, peripherals and
// the bits of core state the firmware touches (PRIMASK, the jump into a program).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "Chip/can.h"
#include "Chip/clock.h"
#include "Chip/fault.h"
#include "Chip/flash_interface.h"
#include "Chip/gpio.h"
#include "Chip/iwdg.h"
#include "Chip/nvic.h"
#include "Chip/rcc.h"
#include "Chip/syscfg.h"
#include "Chip/systick.h"
#include "Chip/usart.h"
#include "MemoryMap/memory_map.h"

namespace chip {

class Chip {
 public:
  // The regions and blocks of the memory map, under the names the model and its users know.
  static constexpr std::uint32_t kAliasSize = 0x00040000;
  static constexpr std::uint32_t kFlashBase = FLASH_BASE, kFlashSize = FLASH_SIZE;
  static constexpr std::uint32_t kSysMemBase = SYSTEM_MEMORY_BASE, kSysMemSize = SYSTEM_MEMORY_SIZE;
  static constexpr std::uint32_t kOptionBase = OPTION_BYTES_BASE, kOptionSize = OPTION_BYTES_SIZE;
  static constexpr std::uint32_t kSramBase = SRAM_BASE, kSramSize = SRAM_SIZE;
  static constexpr std::uint32_t kUsart2Base = USART2_BASE, kCanBase = CAN_BASE, kSyscfgBase = SYSCFG_BASE,
                                 kRccBase = RCC_BASE, kFlashIfBase = FLASH_IF_BASE, kGpioABase = GPIOA_BASE,
                                 kGpioBBase = GPIOB_BASE, kGpioCBase = GPIOC_BASE, kGpioFBase = GPIOF_BASE,
                                 kIwdgBase = IWDG_BASE, kPpbBase = PPB_BASE;

  // flash_storage, when given, holds the flash array (256 KB) and outlives the chip: a file mapping
  // or memory shared with a parent process keeps what was programmed across power cycles.
  explicit Chip(std::span<std::uint8_t> flash_storage = {});
  Chip(const Chip&) = delete;
  // Takes over the other chip's whole state: memories, registers, time, the far ends of its lines
  // and the test settings and records of its parts. Each part stays wired to this chip, so a chip
  // saved once can be put back as often as needed (the fuzz targets start every input so).
  Chip& operator=(const Chip& from);

  // Bus accesses as the core makes them; each costs access_cycles of virtual time.
  std::uint32_t Read(std::uint32_t addr, unsigned size) { return Access(addr, 0, size, false, false); }
  void Write(std::uint32_t addr, std::uint32_t value, unsigned size) { Access(addr, value, size, true, false); }
  // Test and trace back door: no time, no side effect.
  std::uint32_t Peek(std::uint32_t addr, unsigned size = 4) { return Access(addr, 0, size, false, true); }
  // Addresses that belong to the chip's map (everything else is host memory in the host build).
  // Asked at every access the firmware makes, hence here, where the host shim can inline it.
  static bool IsTargetAddress(std::uintptr_t addr) {
    // Flash first: the firmware reads it most.
    return (addr >= kFlashBase && addr < kFlashBase + kFlashSize) || addr < kAliasSize ||
           (addr >= kSysMemBase && addr < kOptionBase + kOptionSize) ||
           (addr >= kSramBase && addr < kSramBase + kSramSize) || (addr >= 0x40000000u && addr < 0x60000000u) ||
           (addr >= 0xE0000000u && addr < 0xE0100000u);
  }

  // Power-on reset of everything but the flash contents and the option bytes; SRAM comes up holding
  // the pattern of sram_seed, and the independent watchdog runs from here when the option bytes ask
  // for a hardware watchdog.
  void PowerOnReset();
  // SRAM's cells settle to the same pattern at every power-on of a chip, but no two chips alike, and
  // it is no zeros: a variable read before it is written sees something, not what a test hopes for.
  // Every chip of a process takes the process's seed, KVR_SRAM_SEED from the environment when it is
  // set, otherwise one drawn at random, so that runs differ from one another and any one of them
  // can be repeated. A chip may be given another before its next power-on.
  static std::uint32_t ProcessSramSeed();
  std::uint32_t sram_seed = ProcessSramSeed();
  // The option bytes' WDG_SW cleared (hardware watchdog) or set (started by software, the factory
  // setting); taken at the next reset.
  void SetHardwareWatchdog(bool on);
  bool HardwareWatchdog() const;
  void Sync();

  Clock& clock() { return clock_; }
  FaultSink& faults() { return faults_; }
  std::span<std::uint8_t> flash() { return flash_; }
  std::span<std::uint8_t> sram() { return sram_; }
  std::span<std::uint8_t> sysmem() { return sysmem_; }

  SysTick& systick() { return systick_; }
  Ppb& ppb() { return ppb_; }
  Rcc& rcc() { return rcc_; }
  Usart& usart2() { return usart2_; }
  BxCan& can() { return can_; }
  Syscfg& syscfg() { return syscfg_; }
  Iwdg& iwdg() { return iwdg_; }
  FlashInterface& flash_interface() { return flash_if_; }
  GpioPort& gpio(char port);

  unsigned access_cycles = 4;
  // A read of a register that finds it as its last read did, with no write and no event in
  // between, is taken for a polling loop: the core then waits, as if stalled, until the next
  // moment any block changes by itself. The loop sees the same values, only in fewer turns, so firmware whose
  // waits are measured in time, not in turns, behaves the same. Only for a harness that changes
  // the chip's inputs between calls into the firmware (or queues them ahead, as the lines' far
  // ends do), never from another thread while the firmware runs.
  bool skip_polls = false;

 private:
  struct Region {
    std::uint32_t base, size;
    Peripheral* block;
    Rcc::Gate gate;
  };
  // The region of each block-sized slot of the address space, by the slot's number modulo kSlots,
  // which tells the chip's blocks apart.
  static constexpr std::size_t kSlots = 256;
  static constexpr std::uint8_t kNoRegion = 0xFF, kSeveralRegions = 0xFE;
  static std::size_t Slot(std::uint32_t addr) { return addr / PERIPHERAL_BLOCK_SIZE % kSlots; }
  void MapRegions();
  const Region* FindRegion(std::uint32_t addr) const;
  std::uint8_t* Memory(std::uint32_t addr, unsigned size, bool write, bool& is_flash);
  std::uint32_t Access(std::uint32_t addr, std::uint32_t value, unsigned size, bool write, bool peek);
  std::uint32_t RegisterAccess(std::uint32_t addr, std::uint32_t value, unsigned size, bool write, bool peek);
  void NotePoll(std::uint32_t addr, std::uint32_t value);
  void RaiseFault(FaultKind kind, std::uint32_t addr, unsigned size, bool write, const char* what);
  // The earliest next event of any block.
  std::uint64_t NextEventPs() const;

  std::vector<std::uint8_t> owned_flash_;
  std::span<std::uint8_t> flash_;
  std::array<std::uint8_t, kSramSize> sram_{};
  std::array<std::uint8_t, kSysMemSize> sysmem_{};
  std::array<std::uint8_t, kOptionSize> option_bytes_{};

  Clock clock_;
  FaultSink faults_;
  SysTick systick_;
  Ppb ppb_;
  Rcc rcc_;
  Usart usart2_;
  BxCan can_;
  Syscfg syscfg_;
  Iwdg iwdg_;
  FlashInterface flash_if_;
  GpioPort gpio_a_{'A'}, gpio_b_{'B'}, gpio_c_{'C'}, gpio_f_{'F'};
  std::vector<Region> regions_;
  std::array<std::uint8_t, kSlots> region_of_slot_{};

  // The registers read since the last write, with the values they gave and, once a read has been
  // repeated, the first event due after the repeat. Nothing changes before that event unless the
  // core writes: the write clears the list, as it may start one sooner.
  struct PolledRead {
    std::uint32_t addr, value;
    std::uint64_t next_event_ps;
  };
  // Not looked up yet: the next read is no poll.
  static constexpr std::uint64_t kNoEventAhead = 0;
  static constexpr unsigned kPolledReads = 4;
  std::array<PolledRead, kPolledReads> polled_{};
  unsigned polled_count_ = 0;
};

}  // namespace chip
