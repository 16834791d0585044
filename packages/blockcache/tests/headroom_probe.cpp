// Run by process_test under an address-space limit too low for the block cache to reserve its
// space, so that every block comes from the C library's heap. Takes large blocks until one is
// refused, then small ones; exits 0 when the small ones found room and a large one is handed
// out again once the large ones are freed, else 1 with what failed.
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "blockcache/process.h"

namespace {

size_t address_space() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmSize:")) return std::stoul(line.substr(7)) << 10;
  }
  return 0;
}

int fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  return 1;
}

}  // namespace

int main() {
  if (blockcache::process_cache().owns(std::make_unique<char[]>(1 << 20).get()))
    return fail("the cache reserved its space: the limit is not low enough");
  blockcache::start_process_giving_back();
  blockcache::keep_headroom();
  std::vector<std::unique_ptr<char[]>> large;
  large.reserve(1024);
  std::vector<std::unique_ptr<char[]>> small;
  small.reserve(16384);
  // Room for the headroom and a little more.
  const rlim_t limit = address_space() + (48 << 20);
  const rlimit lowered{limit, limit};
  if (setrlimit(RLIMIT_AS, &lowered) != 0) return fail("cannot lower the limit");

  try {
    while (large.size() < 1024) large.push_back(std::make_unique<char[]>(1 << 20));
    return fail("no large block was refused");
  } catch (const std::bad_alloc&) {
  }
  if (large.empty()) return fail("no large block was handed out");
  try {
    // 8 MiB in small pieces: more than the room a refused large block can have left.
    while (small.size() < 8192) small.push_back(std::make_unique<char[]>(1024));
  } catch (const std::bad_alloc&) {
    return fail("a small allocation found no room once large blocks were refused");
  }
  large.clear();
  try {
    large.push_back(std::make_unique<char[]>(1 << 20));
  } catch (const std::bad_alloc&) {
    return fail("no large block once the others were freed");
  }
  return 0;
}
