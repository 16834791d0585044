// Replaces the global operator new and delete, and the sized delete that the compiler calls
// directly. The C++ library builds the array and nothrow forms on these. The aligned forms stay
// the library's, with memory of the C library's heap.
#include "blockcache/process.h"

#include <malloc.h>

#include <cstdlib>
#include <new>

namespace blockcache {

namespace {

// The C library's defaults. Setting them turns off its own adjustment: after freeing one giant
// block it would otherwise keep twice that much on its heap for good.
constexpr int HEAP_MAP_THRESHOLD = 128 << 10;
constexpr int HEAP_TRIM_THRESHOLD = 128 << 10;

}  // namespace

BlockCache& process_cache() {
  // Never destroyed: blocks come back until the very end of the process, and building it must not
  // allocate.
  alignas(BlockCache) static unsigned char storage[sizeof(BlockCache)];
  static BlockCache* cache = new (storage) BlockCache();
  return *cache;
}

void start_process_giving_back() {
  ::mallopt(M_MMAP_THRESHOLD, HEAP_MAP_THRESHOLD);
  ::mallopt(M_TRIM_THRESHOLD, HEAP_TRIM_THRESHOLD);
  // The small pieces that large traffic leaves on the heap (the nodes of a JSON document, say)
  // are free by the time its blocks have gone quiet; what is free between the pieces still in
  // use goes back only on request. The heap's lock is taken one thread's heap at a time, and
  // with the large blocks out of it there is little to walk.
  process_cache().start_giving_back([] { ::malloc_trim(0); });
}

}  // namespace blockcache

void* operator new(std::size_t size) {
  for (;;) {
    if (void* block = blockcache::process_cache().take(size)) return block;
    if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
    std::new_handler handler = std::get_new_handler();
    if (!handler) throw std::bad_alloc();
    handler();
  }
}

void operator delete(void* memory) noexcept {
  if (!memory) return;
  blockcache::BlockCache& cache = blockcache::process_cache();
  if (cache.owns(memory))
    cache.give(memory);
  else
    std::free(memory);
}

void operator delete(void* memory, std::size_t) noexcept {
  operator delete(memory);
}
