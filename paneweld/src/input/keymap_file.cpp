#include "input/keymap_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "env.h"

namespace paneweld {

namespace {

Result<int> create_fallback_file() {
  std::string dir = env_utf8("XDG_RUNTIME_DIR").value_or("/tmp");
  std::string path = dir + "/paneweld-keymap-" + std::to_string(getpid());
  // The name is predictable and "/tmp" is shared: never open what someone else put there.
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  if (fd < 0) {
    return std::unexpected(
        ErrorChain::from_errno(errno).context("failed to create keymap fallback file"));
  }
  unlink(path.c_str());
  return fd;
}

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
  int fd = memfd_create(KEYMAP_MEMFD_NAME, 0);
  if (fd < 0) {
    auto fallback = create_fallback_file();
    if (!fallback) return fallback;
    fd = *fallback;
  }
  auto written = write_all(fd, keymap_text);
  if (written) written = write_all(fd, std::string_view("\0", 1));
  if (!written) {
    close(fd);
    return std::unexpected(std::move(written.error()).context("failed to write keymap"));
  }
  return fd;
}

}  // namespace paneweld
