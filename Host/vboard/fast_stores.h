// SPDX-License-Identifier: Apache-2.0 WITH LLVM-exception
// Keeps the guest's stores to SRAM on Unicorn's fast path (see fast_stores.cpp).
#pragma once

#include <unicorn/unicorn.h>

#include <cstdint>

namespace vboard {

// Called whenever a store takes the slow path: after its TLB entry was refilled, or for a page
// that holds translated code. One handler per process; null removes it.
void OnSlowStore(void (*handler)(void* context), void* context);
// Lets stores to the RAM page at vaddr skip the search for translated code until its TLB entry is
// refilled. Only for pages that hold no translated code.
void MarkPageWritable(uc_engine* uc, std::uint32_t vaddr);
// Drops every TLB entry; they come back with the search on.
void FlushTlb(uc_engine* uc);
// Whether the remedies are in force: the library is the Unicorn they were written for and has every
// internal function they call. With another version the board still runs, only slower, so the tests
// check this to make an upgrade of the library show.
bool FastStoresActive();

}  // namespace vboard
