// Shared-memory files handed to the compositor, and our read-only view of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "output.h"

namespace paneweld {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  ~UniqueFd();
  int get() const { return fd_; }

 private:
  int fd_ = -1;
};

class ShmMapping {
 public:
  ShmMapping() = default;
  ShmMapping(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  ShmMapping(ShmMapping&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
  ShmMapping& operator=(ShmMapping&& other) noexcept;
  ~ShmMapping();
  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  // Maps every page now, so reading the pixels takes no page faults.
  void prefault() const;

 private:
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

// An anonymous memory file for a screen buffer, or when none can be made a file
// "paneweld-shm-<pid>" in XDG_RUNTIME_DIR (else /tmp), created exclusively and unlinked.
Result<UniqueFd> create_shm_fd();

// Sets the file's length; "failed to size the shm file" on failure.
Result<void> size_shm_file(int fd, uint64_t size);

// The whole file mapped read-only and shared; "mmap failed" on failure.
Result<ShmMapping> map_shm_read_only(int fd, size_t size);

}  // namespace paneweld
