/*
 * Checks the channel by sending completions through an io_context that is polled by hand, so each
 * step can check what has completed and what still waits. The callback built by `on` stores an
 * operation's error code and item in an Outcome, and an empty ec means the operation has not
 * completed. The single-threaded cases cover order, waiting while full, closing from either end,
 * cancellation and the tries. The last case runs eight producer coroutines and one receiver on
 * four threads.
 */
#include "async/channel.h"

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

namespace {

// Returns the error code in a tuple instead of throwing, so a coroutine can check it itself.
constexpr auto use_nothrow = asio::experimental::as_tuple(asio::use_awaitable);

// Records one completion, run on `io` so that poll() decides when it is seen.
struct Outcome {
  std::optional<std::error_code> ec;
  int item = -1;
};

// Runs what is ready; an io_context that ran out of work stays stopped until restarted.
void drain(asio::io_context& io) {
  io.restart();
  io.poll();
}

auto on(asio::io_context& io, Outcome& out) {
  // The default item of -1 lets one callback take a send's void(std::error_code) completion as
  // well as a receive's (error_code, int).
  return asio::bind_executor(io, [&out](std::error_code ec, int item = -1) {
    out.ec = ec;
    out.item = item;
  });
}

TEST(Channel, SendsWaitWhileFullAndLeaveInOrder) {
  asio::io_context io;
  auto [tx, rx] = async::make_channel<int>(2);
  Outcome s1, s2, s3;
  tx.async_send(1, on(io, s1));
  tx.async_send(2, on(io, s2));
  // With capacity 2, items 1 and 2 are queued at once and item 3 waits as a send waiter.
  tx.async_send(3, on(io, s3));
  drain(io);
  EXPECT_EQ(s1.ec, std::error_code());
  EXPECT_EQ(s2.ec, std::error_code());
  EXPECT_FALSE(s3.ec) << "the third send waits for room";

  // Receiving 1 makes room, so admit_waiting_sender moves 3 into the queue and completes s3; 2 and
  // 3 then follow in order.
  for (int want : {1, 2, 3}) {
    Outcome r;
    rx.async_receive(on(io, r));
    drain(io);
    EXPECT_EQ(r.ec, std::error_code());
    EXPECT_EQ(r.item, want);
  }
  EXPECT_EQ(s3.ec, std::error_code());
}

TEST(Channel, DroppingTheReceiverFailsWaitingAndLaterSends) {
  asio::io_context io;
  auto [tx, rx] = async::make_channel<int>(1);
  Outcome first, waiting, later;
  tx.async_send(1, on(io, first));
  // Capacity 1 is full after item 1, so item 2 waits.
  tx.async_send(2, on(io, waiting));
  drain(io);
  ASSERT_FALSE(waiting.ec);
  // Closing discards queued item 1 and fails the waiting send; later sends fail at once.
  rx.close();
  drain(io);
  ASSERT_TRUE(waiting.ec);
  EXPECT_EQ(*waiting.ec, async::Error::channel_closed);
  EXPECT_EQ(waiting.ec->message(), "channel closed");
  tx.async_send(3, on(io, later));
  drain(io);
  EXPECT_EQ(*later.ec, async::Error::channel_closed);
}

TEST(Channel, ReceiverSeesClosedOnlyAfterTheLastSenderAndTheLastItem) {
  asio::io_context io;
  auto [tx, rx] = async::make_channel<int>(4);
  // The copy calls add_sender, so the channel now counts two senders.
  auto tx2 = tx;
  Outcome s;
  tx.async_send(7, on(io, s));
  // Item 7 stays queued: dropping a sender closes nothing while items or other senders remain.
  tx.reset();
  Outcome r1, r2, r3;
  rx.async_receive(on(io, r1));
  drain(io);
  EXPECT_EQ(r1.item, 7);
  rx.async_receive(on(io, r2));
  drain(io);
  EXPECT_FALSE(r2.ec) << "one sender is left";
  // The last sender leaving, with an empty queue and a waiting receive, completes that receive
  // with channel_closed.
  tx2.reset();
  drain(io);
  EXPECT_EQ(*r2.ec, async::Error::channel_closed);
  rx.async_receive(on(io, r3));
  drain(io);
  EXPECT_EQ(*r3.ec, async::Error::channel_closed);
}

TEST(Channel, CancelledWaitsChangeNothing) {
  asio::io_context io;
  auto [tx, rx] = async::make_channel<int>(1);
  Outcome queued, cancelled_send;
  asio::cancellation_signal send_signal;
  tx.async_send(1, on(io, queued));
  // The queue is full, so item 2 waits, and the signal removes it from the send waiters.
  tx.async_send(2, asio::bind_cancellation_slot(send_signal.slot(), on(io, cancelled_send)));
  drain(io);
  send_signal.emit(asio::cancellation_type::terminal);
  drain(io);
  EXPECT_EQ(*cancelled_send.ec, asio::error::operation_aborted);

  Outcome r1, cancelled_receive, r3;
  rx.async_receive(on(io, r1));
  drain(io);
  EXPECT_EQ(r1.item, 1);
  asio::cancellation_signal receive_signal;
  // This receive waits: item 1 is taken and cancelled item 2 was never queued.
  rx.async_receive(asio::bind_cancellation_slot(receive_signal.slot(), on(io, cancelled_receive)));
  drain(io);
  receive_signal.emit(asio::cancellation_type::terminal);
  drain(io);
  EXPECT_EQ(*cancelled_receive.ec, asio::error::operation_aborted);

  // The cancelled send never arrives, and a later item is not swallowed by the cancelled receive.
  Outcome s3;
  // With no receive waiting, 3 is queued, so r3 can only get it if the cancelled receive was
  // cleared.
  tx.async_send(3, on(io, s3));
  rx.async_receive(on(io, r3));
  drain(io);
  EXPECT_EQ(r3.item, 3);
}

TEST(Channel, AnItemHandedOverBeforeTheCancellationIsKept) {
  asio::io_context io;
  auto [tx, rx] = async::make_channel<int>(1);
  Outcome r, s;
  asio::cancellation_signal signal;
  rx.async_receive(asio::bind_cancellation_slot(signal.slot(), on(io, r)));
  tx.async_send(5, on(io, s));  // hands the item over; the completion is posted, not yet run
  // The receive waiter was already cleared by the handover, so the cancellation handler finds
  // nothing to cancel.
  signal.emit(asio::cancellation_type::terminal);
  drain(io);
  EXPECT_EQ(r.ec, std::error_code());
  EXPECT_EQ(r.item, 5);
}

TEST(Channel, TriesNeverWait) {
  asio::io_context io;
  auto [tx, rx] = async::make_channel<int>(1);
  int item = 1, other = 2, out = 0;
  EXPECT_EQ(tx.try_send(item), async::Try::Done);
  EXPECT_EQ(tx.try_send(other), async::Try::WouldWait);
  EXPECT_EQ(rx.try_receive(out), async::Try::Done);
  EXPECT_EQ(out, 1);
  EXPECT_EQ(rx.try_receive(out), async::Try::WouldWait);

  // A waiting receiver gets the item straight away.
  Outcome r;
  rx.async_receive(on(io, r));
  drain(io);
  // A parked receive takes the item directly, bypassing the queue.
  EXPECT_EQ(tx.try_send(other), async::Try::Done);
  drain(io);
  EXPECT_EQ(r.item, 2);

  tx.reset();
  // Dropping the only sender leaves an empty queue and no senders, so Closed.
  EXPECT_EQ(rx.try_receive(out), async::Try::Closed);
  auto [tx2, rx2] = async::make_channel<int>(1);
  rx2.close();
  EXPECT_EQ(tx2.try_send(item), async::Try::Closed);
}

// Many producers on many threads: every item arrives once, each producer's in its order.
TEST(Channel, ManyProducersOnManyThreads) {
  // 40000 items through a capacity of 3 make most sends wait.
  constexpr int kProducers = 8, kItems = 5000;
  asio::io_context io;
  auto [tx, rx] = async::make_channel<int>(3);
  for (int p = 0; p < kProducers; ++p) {
    asio::co_spawn(
        asio::make_strand(io),
        [](async::Sender<int> tx, int p) -> asio::awaitable<void> {
          for (int i = 0; i < kItems; ++i) {
            auto [ec] = co_await tx.async_send(p * kItems + i, use_nothrow);
            EXPECT_FALSE(ec);
          }
        }(tx, p),
        asio::detached);
  }
  // Drops this scope's sender; each coroutine holds its own copy, so the receive ends with
  // channel_closed only after every producer finishes.
  tx.reset();
  std::vector<int> next(kProducers, 0);
  std::atomic<int> received = 0;
  asio::co_spawn(
      asio::make_strand(io),
      [&](async::Receiver<int> rx) -> asio::awaitable<void> {
        for (;;) {
          auto [ec, item] = co_await rx.async_receive(use_nothrow);
          if (ec) {
            EXPECT_EQ(ec, async::Error::channel_closed);
            co_return;
          }
          // Each item is p * kItems + i; for example 12345 gives producer 2, index 2345. next is
          // touched only by the receiver coroutine.
          int p = item / kItems;
          EXPECT_EQ(item % kItems, next[p]++);
          ++received;
        }
      }(std::move(rx)),
      asio::detached);
  std::vector<std::thread> threads;
  // Each run returns once every coroutine has finished and no work is left.
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { io.run(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(received, kProducers * kItems);
}

}  // namespace
