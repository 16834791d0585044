#include "input/keymap_file.h"

#include <unistd.h>

#include <cerrno>
#include <string>

#include "memfile.h"

namespace paneweld {

namespace {

Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errorchain::fail_errno(errno);
    if (n == 0) return errorchain::fail("failed to write whole buffer");
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

Result<int> write_keymap_file(std::string_view keymap_text) {
  auto file = create_memory_file(KEYMAP_MEMFD_NAME, "failed to create keymap fallback file");
  if (!file) return file;
  int fd = *file;
  auto written = write_all(fd, keymap_text);
  if (written) written = write_all(fd, std::string_view("\0", 1));
  if (!written) {
    close(fd);
    return std::unexpected(std::move(written.error()).context("failed to write keymap"));
  }
  return fd;
}

}  // namespace paneweld
