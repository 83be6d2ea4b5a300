// Program images as the build produces them: ELF (with its symbols), Intel HEX, or a raw binary
// that starts at the beginning of flash.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vboard {

struct Segment {
  std::uint32_t addr;
  std::vector<std::uint8_t> bytes;
};

struct Image {
  std::vector<Segment> segments;
  // Function and object symbols of an ELF, by plain and by demangled name ("BootTask()").
  std::map<std::string, std::uint32_t> symbols;

  // The address of a function: its exact name, or a C++ function of that name without arguments.
  std::optional<std::uint32_t> Symbol(const std::string& name) const;
};

// Throws std::runtime_error with the file's name and what is wrong with it.
Image LoadImage(const std::string& path);
// The readers behind LoadImage, for contents already in memory.
Image ParseIntelHex(const std::string& text);
Image ParseElf(const std::vector<std::uint8_t>& bytes);

}  // namespace vboard
