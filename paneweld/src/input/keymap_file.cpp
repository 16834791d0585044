#include "input/keymap_file.h"

#include <unistd.h>

#include <string>

#include "memfile.h"
#include "write_all.h"

namespace paneweld {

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
