// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// Files for the image tests: the sample application as the firmware tree builds it, the small
// applications linked for these tests, and text written to a scratch file.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace kavrion::image::test {

inline const std::string kBlinky = KVR_FIRMWARE_DIR "/Apps/kavrion-app-blinky";
inline const std::string kPrograms = KVR_IMAGE_PROGRAMS;

// A file in the test's scratch directory, gone when the test ends. ctest runs each test in a process
// of its own, side by side, so the name carries the process's number (and keeps its extension).
class TempFile {
 public:
  explicit TempFile(const std::string& name, const std::string& content = "")
      : path_(std::filesystem::path(testing::TempDir()) / ("kvr" + std::to_string(::getpid()) + "-" + name)) {
    std::ofstream(path_, std::ios::binary) << content;
  }
  ~TempFile() { std::filesystem::remove(path_); }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline std::string Content(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace kavrion::image::test
