#include "memfile.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "env.h"

namespace paneweld {

Result<int> create_memory_file(const char* name, const char* fallback_context) {
  int fd = memfd_create(name, 0);
  if (fd >= 0) return fd;
  std::string path = runtime_dir() + "/" + name + "-" + std::to_string(getpid());
  // The name is predictable and the directory may be the shared "/tmp": never follow or
  // reuse what someone else put there.
  fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(ErrorChain::from_errno(errno).context(fallback_context));
  unlink(path.c_str());
  return fd;
}

}  // namespace paneweld
