// This test program runs on the replaced operator new and delete itself.
#include "blockcache/process.h"

#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using blockcache::process_cache;
using namespace std::chrono_literals;

TEST(ProcessCache, LargeAllocationsOfEveryFormComeFromTheCache) {
  auto& cache = process_cache();
  std::string large(1 << 20, 'l');
  std::string small(100, 's');
  EXPECT_TRUE(cache.owns(large.data()));
  EXPECT_FALSE(cache.owns(small.data()));

  auto array = std::make_unique_for_overwrite<char[]>(70000);  // freed by the unsized delete[]
  EXPECT_TRUE(cache.owns(array.get()));
  auto shared = std::make_shared<std::vector<int>>(50000);
  EXPECT_TRUE(cache.owns(shared->data()));
  auto* nothrow = new (std::nothrow) char[1 << 21];
  EXPECT_TRUE(cache.owns(nothrow));
  delete[] nothrow;
  std::vector<char> giant(64 << 20);  // beyond the largest class: the C library's
  EXPECT_FALSE(cache.owns(giant.data()));

  // A string that grows moves through the classes and back to the cache at each step.
  std::string grown;
  for (int i = 0; i < 20000; ++i) grown += "0123456789";
  EXPECT_TRUE(cache.owns(grown.data()));
}

TEST(ProcessCache, FreedLargeAllocationsGoBackOnceQuiet) {
  blockcache::start_process_giving_back();
  volatile uintptr_t first_page;  // an address only, once the block is freed
  {
    std::vector<char> blocks(3 << 20, 'x');
    first_page = reinterpret_cast<uintptr_t>(blocks.data());
  }
  unsigned char resident = 1;
  for (auto deadline = std::chrono::steady_clock::now() + 30s;
       std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(10ms)) {
    ASSERT_EQ(::mincore(reinterpret_cast<void*>(first_page),
                        static_cast<size_t>(::sysconf(_SC_PAGESIZE)), &resident),
              0);
    if (!(resident & 1)) break;
  }
  EXPECT_FALSE(resident & 1) << "the freed block's pages are still there";
}

// Under an address-space limit, large blocks are refused while small allocations still find
// room: the probe checks it in a process started under the limit.
TEST(ProcessCache, LargeBlocksAreRefusedBeforeTheSmallOnesRunOut) {
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const rlimit low{rlim_t{1} << 30, rlim_t{1} << 30};  // below the cache's reservation
    ::setrlimit(RLIMIT_AS, &low);
    ::execl(HEADROOM_PROBE, HEADROOM_PROBE, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "see the probe's line above";
}

}  // namespace
