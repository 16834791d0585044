/*
 * Hands out page-aligned blocks from one reserved address range split into power-of-two size
 * classes, each with its own stretch of space and its own list of kept block indices. take()
 * prefers the last kept block and otherwise makes the next unmade block readable and writable.
 * give() pushes the index onto its class's list. give_back_idle() moves idle kept blocks from the
 * with-pages part of each list to the bare part, dropping their pages with the lock released. One
 * mutex guards every class, the list positions and the thread flags.
 */
#include "blockcache/block_cache.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <system_error>

namespace blockcache {

namespace {

// Blocks whose pages go back in one turn of the lock; the rest wait for the next turn.
constexpr size_t BATCH = 256;

}  // namespace

BlockCache::BlockCache(Limits limits) : limits_(limits) {
  size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  // Any failed check returns with begin_ == end_, so take() refuses every size and the destructor
  // unmaps nothing.
  if (!std::has_single_bit(limits.smallest) || !std::has_single_bit(limits.largest) ||
      !std::has_single_bit(limits.class_space) || limits.smallest < page ||
      limits.largest < limits.smallest || limits.class_space < limits.largest ||
      limits.class_space / limits.smallest > UINT32_MAX)
    return;
  smallest_shift_ = static_cast<size_t>(std::countr_zero(limits.smallest));
  // With the default limits, 4 KiB has shift 12 and 4 MiB has shift 22, which gives 11 classes.
  classes_ = static_cast<size_t>(std::countr_zero(limits.largest)) - smallest_shift_ + 1;
  if (classes_ > MAX_CLASSES) return;

  // Address space only: pages come when a block is first made usable, and no memory is counted
  // against the system's commit limit before that.
  size_t space = limits.class_space * classes_;
  void* blocks =
      ::mmap(nullptr, space, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (blocks == MAP_FAILED) return;
  size_t indices = 0;
  // Each class needs one uint32_t per block it can hold: for a 1 GiB class of 4 KiB blocks that is
  // 262144 entries.
  for (size_t i = 0; i < classes_; ++i) indices += limits.class_space >> (smallest_shift_ + i);
  index_bytes_ = indices * sizeof(uint32_t);
  index_space_ = ::mmap(nullptr, index_bytes_, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (index_space_ == MAP_FAILED) {
    index_space_ = nullptr;
    ::munmap(blocks, space);
    return;
  }
  begin_ = reinterpret_cast<uintptr_t>(blocks);
  end_ = begin_ + space;
  auto* index = static_cast<uint32_t*>(index_space_);
  for (size_t i = 0; i < classes_; ++i) {
    SizeClass& c = sizes_[i];
    c.base = static_cast<char*>(blocks) + i * limits.class_space;
    c.block_size = limits.smallest << i;
    c.capacity = static_cast<uint32_t>(limits.class_space / c.block_size);
    c.kept = index;
    index += c.capacity;
  }
}

BlockCache::~BlockCache() {
  if (giver_.joinable()) {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      // Clearing the flag lets the giver's wait predicate pass, so it wakes to see stopping_.
      giver_sleeps_ = false;
    }
    wake_.notify_one();
    giver_.join();
  }
  if (begin_ != end_) ::munmap(reinterpret_cast<void*>(begin_), end_ - begin_);
  if (index_space_) ::munmap(index_space_, index_bytes_);
}

size_t BlockCache::class_of(size_t size) const {
  // Rounds up to the class that fits: 4096 gives bit_width(4095) = 12, which is class 0 (4 KiB);
  // 4097 gives 13, which is class 1 (8 KiB).
  return static_cast<size_t>(std::bit_width(size - 1)) - smallest_shift_;
}

BlockCache::SizeClass& BlockCache::class_at(const void* block, uint32_t& index) {
  size_t offset = reinterpret_cast<uintptr_t>(block) - begin_;
  SizeClass& c = sizes_[offset / limits_.class_space];
  // The quotient by class_space picks the class and the remainder gives the block's index within
  // it; callers pass only addresses for which owns() holds.
  index = static_cast<uint32_t>(offset % limits_.class_space / c.block_size);
  return c;
}

void* BlockCache::take(size_t size) {
  if (size < limits_.smallest || size > limits_.largest || begin_ == end_) return nullptr;
  SizeClass& c = sizes_[class_of(size)];
  Clock::time_point now = Clock::now();
  std::lock_guard lock(mutex_);
  c.last_use = now;
  uint32_t index;
  if (c.count > 0) {
    index = c.kept[--c.count];
    // Taking from the top removes a block with pages while one is kept; once only bare ones are
    // left, bare shrinks with count.
    c.bare = std::min(c.bare, c.count);
  } else if (c.made < c.capacity) {
    // Made usable once and for good; giving back later drops its pages, not its mapping.
    if (::mprotect(c.base + c.made * c.block_size, c.block_size, PROT_READ | PROT_WRITE) != 0)
      return nullptr;
    index = c.made++;
  } else {
    return nullptr;
  }
  return c.base + index * c.block_size;
}

void BlockCache::give(void* block) {
  uint32_t index;
  SizeClass& c = class_at(block, index);
  Clock::time_point now = Clock::now();
  std::unique_lock lock(mutex_);
  c.last_use = now;
  // The block is on no list while its pages go, so no take() can return it half-dropped.
  if (at_once_) {
    lock.unlock();
    drop_pages(c, index);
    lock.lock();
    keep_bare(c, index);
    return;
  }
  c.kept[c.count++] = index;
  if (giver_sleeps_) {
    giver_sleeps_ = false;
    wake_.notify_one();
  }
}

void BlockCache::keep_bare(SizeClass& c, uint32_t index) {
  // The first block with pages moves to the end, and this one takes its place.
  c.kept[c.count++] = c.kept[c.bare];
  c.kept[c.bare++] = index;
}

bool BlockCache::keeps_pages() const {
  return std::any_of(sizes_.begin(), sizes_.begin() + classes_,
                     [](const SizeClass& c) { return c.count > c.bare; });
}

void BlockCache::drop_pages(SizeClass& c, uint32_t index) const {
  ::madvise(c.base + index * c.block_size, c.block_size, MADV_DONTNEED);
}

std::optional<Clock::time_point> BlockCache::give_back_idle(Clock::time_point now, bool& gave) {
  std::optional<Clock::time_point> next;
  gave = false;
  std::array<uint32_t, BATCH> batch;
  for (size_t i = 0; i < classes_; ++i) {
    SizeClass& c = sizes_[i];
    std::unique_lock lock(mutex_);
    while (c.count > c.bare) {
      // Idleness is per class: one take() or give() pushes the whole class's due date back.
      Clock::time_point due = c.last_use + limits_.quiet;
      if (due > now) {
        next = next ? std::min(*next, due) : due;
        break;
      }
      // The blocks leave the list while their pages go, so nobody can take one meanwhile.
      size_t n = std::min<size_t>(c.count - c.bare, BATCH);
      c.count -= static_cast<uint32_t>(n);
      std::copy_n(c.kept + c.count, n, batch.begin());
      lock.unlock();
      for (size_t k = 0; k < n; ++k) drop_pages(c, batch[k]);
      lock.lock();
      for (size_t k = 0; k < n; ++k) keep_bare(c, batch[k]);
      gave = true;
    }
  }
  return next;
}

void BlockCache::give_back_loop(const std::function<void()>& after_all) {
  for (;;) {
    bool gave = false;
    std::optional<Clock::time_point> next = give_back_idle(Clock::now(), gave);
    std::unique_lock lock(mutex_);
    if (stopping_) return;
    // The callback runs only after a pass that dropped pages and left none kept anywhere.
    if (gave && !keeps_pages() && after_all) {
      lock.unlock();
      after_all();
      lock.lock();
    }
    if (next) {
      // A block given meanwhile falls due after `next`, never before.
      wake_.wait_until(lock, *next);
    } else if (!keeps_pages()) {
      giver_sleeps_ = true;
      wake_.wait(lock, [&] { return !giver_sleeps_; });
    }
    if (stopping_) return;
  }
}

void BlockCache::start_giving_back(std::function<void()> after_all) {
  // Without the reserved range there is nothing to give back, and a second call keeps the running
  // thread.
  if (begin_ == end_ || giver_.joinable()) return;
  try {
    giver_ = std::thread([this, after_all = std::move(after_all)] { give_back_loop(after_all); });
  } catch (const std::system_error&) {
    std::lock_guard lock(mutex_);
    // give() reads at_once_ under the same lock.
    at_once_ = true;
  }
}

}  // namespace blockcache
