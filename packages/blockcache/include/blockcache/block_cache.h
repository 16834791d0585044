// Large blocks from a cache of our own. A block given back is kept and handed out again to the
// next request of its size class, so steady traffic of large frames reuses pages that are already
// there (a fresh page costs a fault, which costs more than copying into it). A class that nobody
// has used for a quiet second gives the pages of its kept blocks back to the system.
//
// Giving back never holds the cache's lock while pages go: whoever takes or gives a block at that
// moment waits for no system call.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace blockcache {

using Clock = std::chrono::steady_clock;

struct Limits {
  size_t smallest = size_t{4} << 10;     // a power of two, at least a page
  size_t largest = size_t{4} << 20;      // a power of two
  size_t class_space = size_t{1} << 30;  // a power of two: address space per class, not memory
  Clock::duration quiet = std::chrono::seconds(1);
};

class BlockCache {
 public:
  // Reserves the address space. Without it the cache serves nothing and every take() fails.
  explicit BlockCache(Limits limits = {});
  // Stops the giving-back thread. Every block must have come back by then.
  ~BlockCache();
  BlockCache(const BlockCache&) = delete;
  BlockCache& operator=(const BlockCache&) = delete;

  // A block of at least `size` bytes, aligned to a page; nullptr when `size` is outside
  // [smallest, largest] or its class's address space is all in use.
  void* take(size_t size);
  // Whether `block` is one that take() handed out.
  bool owns(const void* block) const {
    auto at = reinterpret_cast<uintptr_t>(block);
    return at - begin_ < end_ - begin_;
  }
  // Keeps a block from take() for the next take() of its class.
  void give(void* block);

  // Gives back the pages of the blocks kept in each class that nobody has used since
  // `now - quiet`. Returns when the next class falls due, if any block still has its pages, and
  // tells in `gave` whether any pages went.
  std::optional<Clock::time_point> give_back_idle(Clock::time_point now, bool& gave);
  // Calls give_back_idle() on a thread of its own whenever something falls due, and
  // `after_all` on that thread after each time it gave back the last kept pages. Until then
  // blocks are kept; when that thread cannot be started, give() hands each block's pages back at
  // once instead.
  void start_giving_back(std::function<void()> after_all = {});

 private:
  static constexpr size_t MAX_CLASSES = 32;

  // One size class: `capacity` blocks of `block_size` bytes at `base`. Blocks [0, made) have been
  // handed out at least once. `kept` lists the kept blocks by index: [0, bare) without pages,
  // [bare, count) with pages, the most recently given last.
  struct SizeClass {
    char* base = nullptr;
    size_t block_size = 0;
    uint32_t capacity = 0;
    uint32_t made = 0;
    uint32_t* kept = nullptr;
    uint32_t bare = 0, count = 0;
    Clock::time_point last_use{};
  };

  size_t class_of(size_t size) const;
  SizeClass& class_at(const void* block, uint32_t& index);
  // Adds a block whose pages are gone below the ones that still have theirs. Lock held.
  static void keep_bare(SizeClass& c, uint32_t index);
  // Whether any class keeps a block that may still have its pages. Lock held.
  bool keeps_pages() const;
  void drop_pages(SizeClass& c, uint32_t index) const;
  void give_back_loop(const std::function<void()>& after_all);

  Limits limits_;
  size_t smallest_shift_ = 0;
  size_t classes_ = 0;
  uintptr_t begin_ = 0, end_ = 0;  // the blocks' address space; empty when not reserved
  void* index_space_ = nullptr;
  size_t index_bytes_ = 0;

  std::mutex mutex_;
  std::condition_variable wake_;
  std::array<SizeClass, MAX_CLASSES> sizes_;
  bool at_once_ = false;       // no thread gives back: give() does
  bool giver_sleeps_ = false;  // the giving-back thread waits for the next block to be kept
  bool stopping_ = false;
  std::thread giver_;
};

}  // namespace blockcache
