// Replaces the global operator new and delete, and the sized delete that the compiler calls
// directly. The C++ library builds the array and nothrow forms on these. The aligned forms stay
// the library's, with memory of the C library's heap.
#include "blockcache/process.h"

#include <malloc.h>
#include <sys/mman.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace blockcache {

namespace {

// The C library's defaults. Setting them turns off its own adjustment: after freeing one giant
// block it would otherwise keep twice that much on its heap for good.
constexpr int HEAP_MAP_THRESHOLD = 128 << 10;
constexpr int HEAP_TRIM_THRESHOLD = 128 << 10;

// Address space kept back for small allocations. Where the address space is limited (ulimit -v)
// and large blocks fill it, they are refused first: the small allocations, some of which are
// made where a failure cannot be caught (the runtime's own, while it completes an operation),
// still find room.
constexpr size_t HEADROOM = size_t{32} << 20;
// From this size on a request is a large block: a frame, a long string, a document's array.
constexpr size_t LARGE_BLOCK = size_t{64} << 10;

std::atomic<void*> headroom{nullptr};

// Gives the headroom up to a small allocation that found no room; false once it is gone.
bool give_up_headroom() noexcept {
  void* space = headroom.exchange(nullptr);
  if (!space) return false;
  ::munmap(space, HEADROOM);
  return true;
}

}  // namespace

bool keep_headroom() noexcept {
  if (headroom.load(std::memory_order_acquire)) return true;
  void* space =
      ::mmap(nullptr, HEADROOM, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (space == MAP_FAILED) return false;
  void* none = nullptr;
  if (!headroom.compare_exchange_strong(none, space)) ::munmap(space, HEADROOM);
  return true;
}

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
  const bool large = size >= blockcache::LARGE_BLOCK;
  if (large && !blockcache::keep_headroom()) throw std::bad_alloc();
  for (;;) {
    if (void* block = blockcache::process_cache().take(size)) return block;
    if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
    if (!large && blockcache::give_up_headroom()) continue;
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
