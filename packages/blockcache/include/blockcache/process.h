// The process's own block cache: operator new and delete take and give every block of its sizes
// there, and the C library's heap keeps the rest. A large block (64 KiB or more) is handed out
// only while 32 MiB of address space is still kept back for the small ones; where the address
// space is limited, a large request fails first.
#pragma once

#include "blockcache/block_cache.h"

namespace blockcache {

BlockCache& process_cache();

// Starts giving back the process cache's idle classes, keeps the C library's heap at its
// default trim and mapping thresholds for good, and keeps the small allocations' address space
// back. Call before any other thread starts.
void start_process_giving_back();

}  // namespace blockcache
