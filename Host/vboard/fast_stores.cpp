// Unicorn 2.0.1 keeps no dirty-page bits, so every guest store to RAM takes QEMU's slow path for
// self-modifying code, which allocates and frees a page-lock set (a GLib tree) each time: about
// 300 ns a store, which alone held the bootloader below real time (about 85 ns remain with this).
// The set only records locks, and Unicorn runs one thread, so QEMU gets an empty set; the
// invalidation of translated code that the path exists for still runs. Both functions are
// Unicorn's own exported symbols, which the library calls through its PLT, so these definitions
// take their place. With a Unicorn of another version they pass straight through to the library's.
#include <dlfcn.h>
#include <unicorn/unicorn.h>

#include <cstdint>

namespace {

struct LockSet {
  void* tree;
  void* max;
} g_empty_set{};

bool Bypass() {
  static const bool bypass = [] {
    unsigned major = 0, minor = 0;
    const unsigned version = uc_version(&major, &minor);
    return major == 2 && minor == 0 && ((version >> 8) & 0xFFu) == 1;
  }();
  return bypass;
}

template <typename Fn>
Fn Next(const char* name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" void* page_collection_lock_arm(void* uc, std::uint64_t start, std::uint64_t end) {
  if (Bypass()) return &g_empty_set;
  static const auto next = Next<void* (*)(void*, std::uint64_t, std::uint64_t)>("page_collection_lock_arm");
  return next(uc, start, end);
}

extern "C" void page_collection_unlock_arm(void* set) {
  if (set == &g_empty_set) return;
  static const auto next = Next<void (*)(void*)>("page_collection_unlock_arm");
  next(set);
}
