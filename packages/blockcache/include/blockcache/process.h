// The process's own block cache: operator new and delete take and give every block of its sizes
// there, and the C library's heap keeps the rest.
#pragma once

#include "blockcache/block_cache.h"

namespace blockcache {

BlockCache& process_cache();

// Starts giving back the process cache's idle classes, and keeps the C library's heap at its
// default trim and mapping thresholds for good. Call before any other thread starts.
void start_process_giving_back();

}  // namespace blockcache
