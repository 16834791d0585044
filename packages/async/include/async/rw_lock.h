// An asynchronous reader-writer lock that grants access in order of arrival: a waiting writer
// holds back every reader that comes after it, and readers that queue together enter together.
//
// A waiting acquisition that is cancelled (through its handler's cancellation slot) completes
// with operation_aborted, leaves the queue and changes nothing; one that was granted before the
// cancellation arrived completes normally and holds the lock.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

#include <asio/async_result.hpp>

#include "async/detail/parked.h"

namespace async {

class RwLock {
 public:
  RwLock() = default;
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  // Each completes with void(std::error_code); on success the caller holds the lock and must
  // release it with the matching unlock (SharedLock and UniqueLock below do).
  template <class Token>
  auto async_lock_shared(Token&& token) {
    return async_acquire(false, std::forward<Token>(token));
  }
  template <class Token>
  auto async_lock(Token&& token) {
    return async_acquire(true, std::forward<Token>(token));
  }

  // Take the lock only when that needs no wait, which also means nobody is queued for it.
  bool try_lock_shared();
  bool try_lock();

  void unlock_shared();
  void unlock();

 private:
  struct Waiter {
    Waiter(bool e, detail::Parked<std::error_code> p) : exclusive(e), parked(std::move(p)) {}
    bool exclusive;
    detail::Parked<std::error_code> parked;
  };

  template <class Token>
  auto async_acquire(bool exclusive, Token&& token) {
    return asio::async_initiate<Token, void(std::error_code)>(
        [this, exclusive](auto handler) {
          acquire(exclusive, detail::Parked<std::error_code>(std::move(handler)));
        },
        token);
  }

  void acquire(bool exclusive, detail::Parked<std::error_code> parked);
  void cancel(const std::shared_ptr<Waiter>& waiter);
  void grant_waiting();  // with mu_ held

  std::mutex mu_;
  size_t readers_ = 0;
  bool writer_ = false;
  std::deque<std::shared_ptr<Waiter>> queue_;
};

// Releases a shared hold on destruction.
class SharedLock {
 public:
  SharedLock() = default;
  explicit SharedLock(RwLock& adopted) : lock_(&adopted) {}
  SharedLock(SharedLock&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
  SharedLock& operator=(SharedLock&& other) noexcept {
    std::swap(lock_, other.lock_);
    return *this;
  }
  ~SharedLock() { release(); }
  void release() {
    if (lock_) std::exchange(lock_, nullptr)->unlock_shared();
  }

 private:
  RwLock* lock_ = nullptr;
};

// Releases an exclusive hold on destruction.
class UniqueLock {
 public:
  UniqueLock() = default;
  explicit UniqueLock(RwLock& adopted) : lock_(&adopted) {}
  UniqueLock(UniqueLock&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
  UniqueLock& operator=(UniqueLock&& other) noexcept {
    std::swap(lock_, other.lock_);
    return *this;
  }
  ~UniqueLock() { release(); }
  void release() {
    if (lock_) std::exchange(lock_, nullptr)->unlock();
  }

 private:
  RwLock* lock_ = nullptr;
};

}  // namespace async
