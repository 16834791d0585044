// A completion handler put aside until some thread completes it.
#pragma once

#include <functional>
#include <utility>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>

namespace async::detail {

// Keeps the handler's executor busy while parked (so a run() loop waiting for it does not
// return), and completes by posting to that executor, never inline on the completing thread:
// completions may come from any thread and under the completer's lock.
template <class... Args>
class Parked {
 public:
  template <class Handler>
  explicit Parked(Handler handler) : slot_(asio::get_associated_cancellation_slot(handler)) {
    auto work = asio::prefer(asio::get_associated_executor(handler),
                             asio::execution::outstanding_work.tracked);
    post_ = [handler = std::move(handler), work = std::move(work),
             slot = slot_](Args... args) mutable {
      asio::post(work, [handler = std::move(handler), slot, ... args = std::move(args)]() mutable {
        // Cleared where cancellation is emitted (the handler's executor), so the two never race.
        if (slot.is_connected()) slot.clear();
        std::move(handler)(std::move(args)...);
      });
    };
  }

  // Where the handler's owner emits cancellation; not connected when it cannot be cancelled.
  asio::cancellation_slot slot() const { return slot_; }

  // Completes the handler once.
  void complete(Args... args) { std::exchange(post_, nullptr)(std::move(args)...); }

 private:
  asio::cancellation_slot slot_;
  std::move_only_function<void(Args...)> post_;
};

}  // namespace async::detail
