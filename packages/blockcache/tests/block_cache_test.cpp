#include "blockcache/block_cache.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using blockcache::BlockCache;
using blockcache::Clock;
using blockcache::Limits;
using namespace std::chrono_literals;

const size_t PAGE = static_cast<size_t>(::sysconf(_SC_PAGESIZE));

// How many pages of [block, block + size) are in memory.
size_t resident_pages(const void* block, size_t size) {
  std::vector<unsigned char> pages((size + PAGE - 1) / PAGE);
  if (::mincore(const_cast<void*>(block), size, pages.data()) != 0) return SIZE_MAX;
  size_t n = 0;
  for (unsigned char p : pages) n += p & 1;
  return n;
}

// Polls until `done` holds; the bound only keeps a broken cache from hanging the suite.
template <class Done>
bool eventually(Done done) {
  for (auto deadline = Clock::now() + 30s; Clock::now() < deadline;) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return done();
}

TEST(BlockCache, ServesEverySizeOfItsClassesAndNoOther) {
  BlockCache cache;
  Limits limits;
  struct Case {
    size_t size;
    bool served;
  };
  for (Case c :
       {Case{0, false}, Case{1, false}, Case{limits.smallest - 1, false},
        Case{limits.smallest, true}, Case{limits.smallest + 1, true}, Case{1048576 + 4, true},
        Case{limits.largest, true}, Case{limits.largest + 1, false}}) {
    SCOPED_TRACE(c.size);
    void* block = cache.take(c.size);
    EXPECT_EQ(block != nullptr, c.served);
    if (!block) continue;
    EXPECT_TRUE(cache.owns(block));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % PAGE, 0u);
    std::memset(block, 0x5a, c.size);  // all of it is ours
    cache.give(block);
  }
  void* heap = std::malloc(limits.smallest);
  int local = 0;
  EXPECT_FALSE(cache.owns(heap));
  EXPECT_FALSE(cache.owns(&local));
  EXPECT_FALSE(cache.owns(nullptr));
  std::free(heap);
}

TEST(BlockCache, BlocksOfOneClassDoNotOverlap) {
  BlockCache cache;
  std::vector<char*> blocks;
  for (int i = 0; i < 8; ++i) {
    auto* block = static_cast<char*>(cache.take(40000));
    std::memset(block, i, 40000);
    blocks.push_back(block);
  }
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(blocks[i][0], i);
    EXPECT_EQ(blocks[i][39999], i);
    cache.give(blocks[i]);
  }
}

TEST(BlockCache, AGivenBlockIsTakenAgainWithItsPages) {
  BlockCache cache;
  size_t size = 1048576 + 4;
  auto* block = static_cast<char*>(cache.take(size));
  std::memset(block, 'x', size);
  size_t pages = resident_pages(block, size);
  EXPECT_EQ(pages, (size + PAGE - 1) / PAGE);
  cache.give(block);
  // Another size of the same class gets the same block, pages and all: no fault, no mapping.
  auto* again = static_cast<char*>(cache.take(size + 1000));
  EXPECT_EQ(again, block);
  EXPECT_EQ(resident_pages(again, size), pages);
  EXPECT_EQ(again[size - 1], 'x');
  cache.give(again);
}

TEST(BlockCache, AClassGivesItsPagesBackOnlyOnceQuiet) {
  BlockCache cache;  // quiet: one second
  size_t size = 300000;
  auto* idle = static_cast<char*>(cache.take(size));
  auto* busy = static_cast<char*>(cache.take(2000000));
  std::memset(idle, 1, size);
  std::memset(busy, 2, 2000000);
  Clock::time_point given = Clock::now();
  cache.give(idle);
  std::this_thread::sleep_for(300ms);
  cache.give(busy);  // its class was used after the other's
  bool gave = true;
  std::optional<Clock::time_point> next = cache.give_back_idle(given + 500ms, gave);
  EXPECT_FALSE(gave);
  ASSERT_TRUE(next);
  EXPECT_GE(*next, given + 1s);
  EXPECT_GT(resident_pages(idle, size), 0u);

  // A second after the first class was last used, the other one was used later: only the first
  // gives its pages back.
  next = cache.give_back_idle(given + 1s + 100ms, gave);
  EXPECT_TRUE(gave);
  EXPECT_EQ(resident_pages(idle, size), 0u);
  EXPECT_GT(resident_pages(busy, 2000000), 0u);
  ASSERT_TRUE(next) << "the busy class falls due later";

  next = cache.give_back_idle(Clock::now() + 2s, gave);
  EXPECT_TRUE(gave);
  EXPECT_FALSE(next) << "nothing kept has pages";
  EXPECT_EQ(resident_pages(busy, 2000000), 0u);

  // A block whose pages went is handed out again before new address space is used, and
  // reads as fresh memory.
  auto* reused = static_cast<char*>(cache.take(size));
  EXPECT_EQ(reused, idle);
  EXPECT_EQ(reused[0], 0);
  cache.give(reused);
}

TEST(BlockCache, BlocksWithPagesAreTakenBeforeBareOnes) {
  BlockCache cache;
  auto* first = static_cast<char*>(cache.take(8192));
  std::memset(first, 1, 8192);
  cache.give(first);
  bool gave = false;
  cache.give_back_idle(Clock::now() + 2s, gave);
  ASSERT_TRUE(gave);
  auto* second = static_cast<char*>(cache.take(8192));
  auto* third = static_cast<char*>(cache.take(8192));
  std::memset(third, 3, 8192);
  cache.give(third);  // kept with pages, above the bare one
  cache.give(second);
  EXPECT_EQ(cache.take(8192), second);
  EXPECT_EQ(cache.take(8192), third);
  EXPECT_EQ(third[0], 3);
}

TEST(BlockCache, AClassWhoseSpaceIsUsedUpServesNoMore) {
  Limits limits;
  limits.smallest = 4 * PAGE;
  limits.largest = 16 * PAGE;
  limits.class_space = 64 * PAGE;  // 16 of the smallest blocks
  BlockCache cache(limits);
  std::vector<void*> blocks;
  for (int i = 0; i < 16; ++i) blocks.push_back(cache.take(4 * PAGE));
  for (void* block : blocks) ASSERT_NE(block, nullptr);
  EXPECT_EQ(cache.take(4 * PAGE), nullptr);
  EXPECT_NE(cache.take(8 * PAGE), nullptr) << "another class has its own space";
  cache.give(blocks.back());
  EXPECT_EQ(cache.take(4 * PAGE), blocks.back());
}

TEST(BlockCache, LimitsItCannotKeepServeNothing) {
  for (Limits limits : {Limits{3 * PAGE, 4 << 20, 1 << 30}, Limits{PAGE / 2, 4 << 20, 1 << 30},
                        Limits{1 << 20, 1 << 16, 1 << 30}, Limits{PAGE, 4 << 20, 1 << 20},
                        Limits{PAGE, 4 << 20, size_t{3} << 30}}) {
    BlockCache cache(limits);
    EXPECT_EQ(cache.take(limits.smallest), nullptr);
    EXPECT_EQ(cache.take(limits.largest), nullptr);
  }
}

TEST(BlockCache, ItsThreadGivesBackOnceQuietAndThenCallsBack) {
  Limits limits;
  limits.quiet = 50ms;
  BlockCache cache(limits);
  std::atomic<int> after_all{0};
  cache.start_giving_back([&] { ++after_all; });
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    auto* block = static_cast<char*>(cache.take(1 << 20));
    std::memset(block, round, 1 << 20);
    cache.give(block);
    EXPECT_TRUE(eventually([&] { return resident_pages(block, 1 << 20) == 0; }));
    EXPECT_TRUE(eventually([&] { return after_all == round; }));
  }
}

// Threads take, fill, check and give blocks of every class while the cache's thread gives back
// whatever falls quiet: no block is ever handed to two holders, and none loses its pages while
// held.
TEST(BlockCache, BlocksStayTheirHoldersWhileOthersComeAndGo) {
  Limits limits;
  limits.quiet = 1ms;
  BlockCache cache(limits);
  std::atomic<int> after_all{0};
  cache.start_giving_back([&] { ++after_all; });
  std::atomic<bool> broken{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([&, t] {
      std::minstd_rand rng(t + 1);
      for (int i = 0; i < 3000 && !broken; ++i) {
        size_t top = limits.smallest << (rng() % 9);
        size_t size = std::max(limits.smallest, top - rng() % (top / 2));
        auto* block = static_cast<unsigned char*>(cache.take(size));
        if (!block) {
          broken = true;
          return;
        }
        unsigned char mark = static_cast<unsigned char>(t * 40 + i % 40 + 1);
        std::memset(block, mark, size);
        if (i % 50 == 0) std::this_thread::sleep_for(2ms);  // let its class fall quiet
        for (size_t at : {size_t{0}, size / 2, size - 1})
          if (block[at] != mark) broken = true;
        cache.give(block);
      }
    });
  for (auto& thread : threads) thread.join();
  EXPECT_FALSE(broken);
  EXPECT_TRUE(eventually([&] { return after_all > 0; }));
}

}  // namespace
