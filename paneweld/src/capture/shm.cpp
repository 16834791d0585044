/*
 * Owning wrappers for a file descriptor and a read-only memory mapping, each releasing its
 * resource in the destructor and in move assignment, with moved-from objects left empty. The free
 * functions are the steps the capture code takes in order: create the memory file, set its length,
 * then map it.
 */
#include "capture/shm.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "memfile.h"

namespace paneweld {

// The self-move check keeps the descriptor from being closed and then taken over.
UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) close(fd_);
}

ShmMapping& ShmMapping::operator=(ShmMapping&& other) noexcept {
  if (this != &other) {
    // munmap takes a non-const pointer; the mapping itself was made read-only.
    if (data_) munmap(const_cast<uint8_t*>(data_), size_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

ShmMapping::~ShmMapping() {
  if (data_) munmap(const_cast<uint8_t*>(data_), size_);
}

void ShmMapping::prefault() const {
  // Only a speed-up: older kernels lack it and reads fault the pages in anyway.
  if (data_) madvise(const_cast<uint8_t*>(data_), size_, MADV_POPULATE_READ);
}

Result<UniqueFd> create_shm_fd() {
  auto fd = create_memory_file("paneweld-shm", "failed to create shm fallback file");
  if (!fd) return std::unexpected(std::move(fd.error()));
  return UniqueFd(*fd);
}

// ftruncate takes a signed off_t, so a length above INT64_MAX is refused as too big.
Result<void> size_shm_file(int fd, uint64_t size) {
  if (size > static_cast<uint64_t>(INT64_MAX))
    return std::unexpected(ErrorChain::from_errno(EFBIG).context("failed to size the shm file"));
  // Interrupted calls are retried; any other errno ends with an error.
  while (ftruncate(fd, static_cast<off_t>(size)) != 0) {
    if (errno != EINTR)
      return std::unexpected(ErrorChain::from_errno(errno).context("failed to size the shm file"));
  }
  return {};
}

Result<ShmMapping> map_shm_read_only(int fd, size_t size) {
  // A zero size makes mmap fail, which comes back as an error with errno.
  void* data = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  if (data == MAP_FAILED)
    return std::unexpected(ErrorChain::from_errno(errno).context("mmap failed"));
  return ShmMapping(static_cast<const uint8_t*>(data), size);
}

}  // namespace paneweld
