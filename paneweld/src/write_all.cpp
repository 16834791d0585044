/*
 * Writes every byte of a buffer to a descriptor, retrying on EINTR and looping over short writes;
 * a zero-byte write counts as an error, so the loop cannot spin forever.
 */
#include "write_all.h"

#include <unistd.h>

#include <cerrno>

namespace paneweld {

errorchain::Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errorchain::fail_errno(errno);
    if (n == 0) return errorchain::fail("failed to write whole buffer");
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace paneweld
