// The process's own block cache: operator new and delete take and give every block of its sizes
// there, and the C library's heap keeps the rest. A large block (64 KiB or more) is handed out
// only while 32 MiB of address space, the headroom, is kept back for the small ones, which take
// it when they find no other room; where the address space is limited, a large request fails
// first. The first large block, or keep_headroom(), takes the headroom.
#pragma once

#include "blockcache/block_cache.h"

namespace blockcache {

BlockCache& process_cache();

// Starts giving back the process cache's idle classes, and keeps the C library's heap at its
// default trim and mapping thresholds for good. Call before any other thread starts.
void start_process_giving_back();

// Whether the headroom is kept, taking it (again) where it is not and there is room for it now:
// false while memory is short. Take it first once the process's threads have started, so that
// it never stands in the way of their stacks under a tight limit.
bool keep_headroom() noexcept;

}  // namespace blockcache
