#include "async/rw_lock.h"

#include <asio/error.hpp>

namespace async {

void RwLock::acquire(bool exclusive, detail::Parked<std::error_code> parked) {
  std::lock_guard lock(mu_);
  // Nobody may pass a queue, or a reader stream could starve a waiting writer.
  bool free_now = queue_.empty() && !writer_ && (!exclusive || readers_ == 0);
  if (free_now) {
    if (exclusive)
      writer_ = true;
    else
      ++readers_;
    return parked.complete({});
  }
  auto waiter = std::make_shared<Waiter>(exclusive, std::move(parked));
  queue_.push_back(waiter);
  if (auto slot = waiter->parked.slot(); slot.is_connected()) {
    // The lock outlives its waiters: each waiting coroutine holds the lock's owner.
    slot.assign([this, weak = std::weak_ptr(waiter)](auto) {
      if (auto waiter = weak.lock()) cancel(waiter);
    });
  }
}

bool RwLock::try_lock_shared() {
  std::lock_guard lock(mu_);
  if (!queue_.empty() || writer_) return false;
  ++readers_;
  return true;
}

bool RwLock::try_lock() {
  std::lock_guard lock(mu_);
  if (!queue_.empty() || writer_ || readers_ > 0) return false;
  writer_ = true;
  return true;
}

void RwLock::unlock_shared() {
  std::lock_guard lock(mu_);
  --readers_;
  grant_waiting();
}

void RwLock::unlock() {
  std::lock_guard lock(mu_);
  writer_ = false;
  grant_waiting();
}

void RwLock::cancel(const std::shared_ptr<Waiter>& waiter) {
  std::lock_guard lock(mu_);
  for (auto it = queue_.begin(); it != queue_.end(); ++it) {
    if (*it == waiter) {
      queue_.erase(it);
      waiter->parked.complete(asio::error::operation_aborted);
      // A cancelled writer at the head may have been all that held back the readers behind it.
      grant_waiting();
      return;
    }
  }
}

void RwLock::grant_waiting() {
  while (!queue_.empty()) {
    Waiter& next = *queue_.front();
    if (writer_ || (next.exclusive && readers_ > 0)) return;
    if (next.exclusive)
      writer_ = true;
    else
      ++readers_;
    auto granted = std::move(queue_.front());
    queue_.pop_front();
    granted->parked.complete({});
    if (granted->exclusive) return;
  }
}

}  // namespace async
