// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// What a run took from the user area's flash as it found it at power-on: bytes read as data, code
// run, and cells programmed over (their outcome depends on what they held), each until its page was
// first erased; and the pages it erased. The board runs alike on two flash images that agree in
// those bytes and get the same host input, so one run stands for all of them (the power-cut
// campaign decides its cut points by such classes).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vboard {

class FlashReads {
 public:
  // Watches the flash bytes [first, first + size) (offsets into the flash) in pages of page bytes.
  FlashReads(std::uint32_t first, std::uint32_t size, std::uint32_t page);

  // A data read, code run or half-word programmed at these offsets.
  void Took(std::uint32_t offset, std::uint32_t size);
  // A page erase that went ahead: what the page held no longer matters.
  void Erased(std::uint32_t offset, std::uint32_t size);

  // Lines "read 0xADDR SIZE" (flash addresses, runs merged) and "erased 0xADDR SIZE"; throws
  // std::runtime_error when the file cannot be written.
  void Write(const std::string& path, std::uint32_t flash_base) const;

 private:
  std::uint32_t first_, page_;
  std::vector<bool> took_, erased_;  // by byte, by page
};

}  // namespace vboard
