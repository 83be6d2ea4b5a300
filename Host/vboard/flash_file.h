// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// The board's flash kept in a file: mapped into memory so that the chip model programs the file
// itself, and what one run programmed is there in the next.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace vboard {

class FlashFile {
 public:
  // Opens path, or creates it erased (all 0xFF) when missing; an existing file must be size bytes.
  // An empty path gives an erased flash in memory only. Throws std::runtime_error.
  FlashFile(const std::string& path, std::size_t size);
  ~FlashFile();
  FlashFile(const FlashFile&) = delete;
  FlashFile& operator=(const FlashFile&) = delete;

  std::span<std::uint8_t> bytes() { return {data_, size_}; }
  // Writes the contents through to the file now (before an exit that must not lose them).
  void Save();

 private:
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  int fd_ = -1;
};

}  // namespace vboard
