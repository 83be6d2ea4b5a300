// One board per flash image: a second board on the same file would program it behind the first
// one's back, so the file is locked while a board runs on it.
#pragma once

#include <string>

namespace vboard {

// Takes a write lock on the whole open file, or throws std::runtime_error naming the process that
// holds it. The lock goes with the descriptor (and with the process).
void LockFlashImage(int fd, const std::string& path);

}  // namespace vboard
