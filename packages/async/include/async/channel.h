// A bounded first-in, first-out channel between coroutines on any threads: many senders, one
// receiver.
//
// - A send waits while `capacity` items are queued, and fails with Error::channel_closed once
//   the receiver is gone; dropping the receiver also fails every send already waiting.
// - A receive takes items in the order sent, and fails with Error::channel_closed once every
//   sender is gone and nothing is left.
// - A waiting send or receive that is cancelled (through its handler's cancellation slot)
//   completes with operation_aborted and has no effect: a cancelled send queues nothing, a
//   cancelled receive takes nothing. An operation that got its item before the cancellation
//   arrived completes normally.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

#include <asio/async_result.hpp>
#include <asio/error.hpp>

#include "async/detail/parked.h"
#include "async/error.h"

namespace async {

// What a try_send or try_receive did.
enum class Try { Done, WouldWait, Closed };

namespace detail {

template <class T>
class ChannelState {
 public:
  explicit ChannelState(size_t capacity) : capacity_(capacity) {}

  void add_sender() {
    std::lock_guard lock(mu_);
    ++senders_;
  }

  void remove_sender() {
    std::lock_guard lock(mu_);
    if (--senders_ == 0 && items_.empty() && receive_waiter_)
      std::exchange(receive_waiter_, nullptr)->parked.complete(Error::channel_closed, T{});
  }

  void close_receiver() {
    std::lock_guard lock(mu_);
    if (!receiver_open_) return;
    receiver_open_ = false;
    items_.clear();
    for (auto& w : send_waiters_) w->parked.complete(Error::channel_closed);
    send_waiters_.clear();
    if (receive_waiter_)
      std::exchange(receive_waiter_, nullptr)->parked.complete(Error::channel_closed, T{});
  }

  static void send(const std::shared_ptr<ChannelState>& self, T item,
                   Parked<std::error_code> parked) {
    std::lock_guard lock(self->mu_);
    if (!self->receiver_open_) return parked.complete(Error::channel_closed);
    if (self->receive_waiter_) {
      std::exchange(self->receive_waiter_, nullptr)->parked.complete({}, std::move(item));
      return parked.complete({});
    }
    if (self->items_.size() < self->capacity_) {
      self->items_.push_back(std::move(item));
      return parked.complete({});
    }
    auto waiter = std::make_shared<SendWaiter>(std::move(item), std::move(parked));
    self->send_waiters_.push_back(waiter);
    if (auto slot = waiter->parked.slot(); slot.is_connected()) {
      slot.assign([weak_self = std::weak_ptr(self), weak = std::weak_ptr(waiter)](auto) {
        auto self = weak_self.lock();
        auto waiter = weak.lock();
        if (self && waiter) self->cancel_send(waiter);
      });
    }
  }

  Try try_send(T& item) {
    std::lock_guard lock(mu_);
    if (!receiver_open_) return Try::Closed;
    if (receive_waiter_) {
      std::exchange(receive_waiter_, nullptr)->parked.complete({}, std::move(item));
      return Try::Done;
    }
    if (items_.size() >= capacity_) return Try::WouldWait;
    items_.push_back(std::move(item));
    return Try::Done;
  }

  Try try_receive(T& out) {
    std::lock_guard lock(mu_);
    if (!items_.empty()) {
      out = std::move(items_.front());
      items_.pop_front();
      admit_waiting_sender();
      return Try::Done;
    }
    if (!send_waiters_.empty()) {  // only with capacity 0
      auto waiter = std::move(send_waiters_.front());
      send_waiters_.pop_front();
      out = std::move(waiter->item);
      waiter->parked.complete({});
      return Try::Done;
    }
    return senders_ == 0 || !receiver_open_ ? Try::Closed : Try::WouldWait;
  }

  static void receive(const std::shared_ptr<ChannelState>& self,
                      Parked<std::error_code, T> parked) {
    std::lock_guard lock(self->mu_);
    if (!self->items_.empty()) {
      T item = std::move(self->items_.front());
      self->items_.pop_front();
      self->admit_waiting_sender();
      return parked.complete({}, std::move(item));
    }
    if (!self->send_waiters_.empty()) {  // only with capacity 0
      auto waiter = std::move(self->send_waiters_.front());
      self->send_waiters_.pop_front();
      T item = std::move(waiter->item);
      waiter->parked.complete({});
      return parked.complete({}, std::move(item));
    }
    if (self->senders_ == 0 || !self->receiver_open_)
      return parked.complete(Error::channel_closed, T{});
    auto waiter = std::make_shared<ReceiveWaiter>(std::move(parked));
    self->receive_waiter_ = waiter;
    if (auto slot = waiter->parked.slot(); slot.is_connected()) {
      slot.assign([weak_self = std::weak_ptr(self), weak = std::weak_ptr(waiter)](auto) {
        auto self = weak_self.lock();
        auto waiter = weak.lock();
        if (self && waiter) self->cancel_receive(waiter);
      });
    }
  }

 private:
  struct SendWaiter {
    SendWaiter(T i, Parked<std::error_code> p) : item(std::move(i)), parked(std::move(p)) {}
    T item;
    Parked<std::error_code> parked;
  };
  struct ReceiveWaiter {
    explicit ReceiveWaiter(Parked<std::error_code, T> p) : parked(std::move(p)) {}
    Parked<std::error_code, T> parked;
  };

  // Moves the longest-waiting sender's item into the room just made.
  void admit_waiting_sender() {
    if (send_waiters_.empty()) return;
    auto waiter = std::move(send_waiters_.front());
    send_waiters_.pop_front();
    items_.push_back(std::move(waiter->item));
    waiter->parked.complete({});
  }

  void cancel_send(const std::shared_ptr<SendWaiter>& waiter) {
    std::lock_guard lock(mu_);
    for (auto it = send_waiters_.begin(); it != send_waiters_.end(); ++it) {
      if (*it == waiter) {
        send_waiters_.erase(it);
        waiter->parked.complete(asio::error::operation_aborted);
        return;
      }
    }
  }

  void cancel_receive(const std::shared_ptr<ReceiveWaiter>& waiter) {
    std::lock_guard lock(mu_);
    if (receive_waiter_ != waiter) return;
    receive_waiter_ = nullptr;
    waiter->parked.complete(asio::error::operation_aborted, T{});
  }

  std::mutex mu_;
  const size_t capacity_;
  std::deque<T> items_;
  size_t senders_ = 1;
  bool receiver_open_ = true;
  std::deque<std::shared_ptr<SendWaiter>> send_waiters_;
  std::shared_ptr<ReceiveWaiter> receive_waiter_;
};

}  // namespace detail

template <class T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  Sender(const Sender& other) : state_(other.state_) {
    if (state_) state_->add_sender();
  }
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() { reset(); }

  // Completes with void(std::error_code).
  template <class Token>
  auto async_send(T item, Token&& token) {
    return asio::async_initiate<Token, void(std::error_code)>(
        [state = state_](auto handler, T item) {
          detail::Parked<std::error_code> parked(std::move(handler));
          if (!state) return parked.complete(Error::channel_closed);
          detail::ChannelState<T>::send(state, std::move(item), std::move(parked));
        },
        token, std::move(item));
  }

  // Sends without waiting: Done (the item is moved from), WouldWait when the queue is full,
  // Closed when the receiver is gone.
  Try try_send(T& item) { return state_ ? state_->try_send(item) : Try::Closed; }

  // Drops this sending end now.
  void reset() {
    if (state_) std::exchange(state_, nullptr)->remove_sender();
  }

 private:
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Receiver() { close(); }

  // Completes with void(std::error_code, T).
  template <class Token>
  auto async_receive(Token&& token) {
    return asio::async_initiate<Token, void(std::error_code, T)>(
        [state = state_](auto handler) {
          detail::Parked<std::error_code, T> parked(std::move(handler));
          if (!state) return parked.complete(Error::channel_closed, T{});
          detail::ChannelState<T>::receive(state, std::move(parked));
        },
        token);
  }

  // Receives without waiting: Done, WouldWait when nothing is queued, Closed once every
  // sender is gone and nothing is left.
  Try try_receive(T& out) { return state_ ? state_->try_receive(out) : Try::Closed; }

  // Drops the receiving end now: queued items are discarded and every send fails from here on.
  void close() {
    if (state_) std::exchange(state_, nullptr)->close_receiver();
  }

 private:
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(size_t capacity) {
  auto state = std::make_shared<detail::ChannelState<T>>(capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace async
