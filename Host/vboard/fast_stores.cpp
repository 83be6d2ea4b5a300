// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// Unicorn 2.0.1 keeps no dirty-page bits, so every guest store to RAM takes QEMU's slow path for
// self-modifying code: about 300 ns a store, where the bootloader makes some forty stores a pass
// of its main loop. Two remedies, for exactly that version (with any other all of this passes
// through to the library, or does nothing):
// - The slow path allocates and frees a page-lock set (a GLib tree) each time. The set only
//   records locks and Unicorn runs one thread, so QEMU gets an empty set; the invalidation of
//   translated code that the path exists for still runs. The two functions below are Unicorn's own
//   exported symbols, which the library calls through its PLT, so these definitions take their
//   place.
// - For RAM pages that hold no code the board marks the core's TLB entries dirty, as QEMU itself
//   does once it knows a page is clean, so that their stores skip the slow path altogether.
#include "Host/vboard/fast_stores.h"

#include <dlfcn.h>

namespace {

struct LockSet {
  void* tree;
  void* max;
} g_empty_set{};

void (*g_slow_store)(void*) = nullptr;
void* g_slow_store_context = nullptr;

bool KnownUnicorn() {
  static const bool known = [] {
    unsigned major = 0, minor = 0;
    const unsigned version = uc_version(&major, &minor);
    return major == 2 && minor == 0 && ((version >> 8) & 0xFFu) == 1;
  }();
  return known;
}

template <typename Fn>
Fn Next(const char* name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

// QEMU's own functions inside Unicorn, looked up at run time: a library that lacks them still links,
// and the board then runs on the slow path.
template <typename Fn>
Fn Internal(const char* name) {
  return KnownUnicorn() ? reinterpret_cast<Fn>(dlsym(RTLD_DEFAULT, name)) : nullptr;
}

}  // namespace

extern "C" {
void* page_collection_lock_arm(void* uc, std::uint64_t start, std::uint64_t end) {
  if (KnownUnicorn()) {
    if (g_slow_store != nullptr) g_slow_store(g_slow_store_context);
    return &g_empty_set;
  }
  static const auto next = Next<void* (*)(void*, std::uint64_t, std::uint64_t)>("page_collection_lock_arm");
  return next(uc, start, end);
}

void page_collection_unlock_arm(void* set) {
  if (set == &g_empty_set) return;
  static const auto next = Next<void (*)(void*)>("page_collection_unlock_arm");
  next(set);
}
}

namespace vboard {

namespace {
// Unicorn leaves its one core's index unassigned (-1).
void* Core(uc_engine* uc) {
  static const auto get_cpu = Internal<void* (*)(uc_engine*, int)>("qemu_get_cpu_arm");
  return get_cpu != nullptr ? get_cpu(uc, -1) : nullptr;
}
}  // namespace

void OnSlowStore(void (*handler)(void*), void* context) {
  g_slow_store = handler;
  g_slow_store_context = context;
}

void MarkPageWritable(uc_engine* uc, std::uint32_t vaddr) {
  static const auto set_dirty = Internal<void (*)(void*, std::uint32_t)>("tlb_set_dirty_arm");
  if (void* cpu = Core(uc); cpu != nullptr && set_dirty != nullptr) set_dirty(cpu, vaddr);
}

void FlushTlb(uc_engine* uc) {
  static const auto flush = Internal<void (*)(void*)>("tlb_flush_arm");
  if (void* cpu = Core(uc); cpu != nullptr && flush != nullptr) flush(cpu);
}

bool FastStoresActive() {
  return KnownUnicorn() && Internal<void*>("qemu_get_cpu_arm") != nullptr &&
         Internal<void*>("tlb_set_dirty_arm") != nullptr && Internal<void*>("tlb_flush_arm") != nullptr &&
         Next<void*>("page_collection_lock_arm") != nullptr && Next<void*>("page_collection_unlock_arm") != nullptr;
}

}  // namespace vboard
