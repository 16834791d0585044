/*
 * Checks RwLock's order of grants, the tries and cancellation, mostly through the Grants fixture,
 * which starts each acquisition on its own io_context and polls at once. Each grant appends the
 * acquirer's one-letter name to log, so the order of grants reads as a string, and results keeps
 * each outcome under the index start returns, empty while waiting. Nothing in the fixture
 * releases: each case calls unlock or unlock_shared once per grant. The last case runs sixteen
 * coroutines on four threads and counts any overlap of a writer with another holder.
 */
#include "async/rw_lock.h"

// g++ 12 inlines Asio's coroutine frame allocation (aligned new, then free) and wrongly takes
// the pair for a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <atomic>
#include <optional>
#include <random>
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
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

namespace {

constexpr auto use_nothrow = asio::experimental::as_tuple(asio::use_awaitable);

// Acquisitions whose grants are appended to `log` as they are seen by poll().
struct Grants {
  asio::io_context io;
  async::RwLock lock;
  std::string log;
  std::vector<std::optional<std::error_code>> results;

  void drain() {
    io.restart();
    io.poll();
  }

  int shared(char name, asio::cancellation_slot slot = {}) { return start(false, name, slot); }
  int exclusive(char name, asio::cancellation_slot slot = {}) { return start(true, name, slot); }

  int start(bool exclusive, char name, asio::cancellation_slot slot) {
    int index = static_cast<int>(results.size());
    results.emplace_back();
    auto handler = asio::bind_cancellation_slot(
        slot, asio::bind_executor(io, [this, index, name](std::error_code ec) {
          results[index] = ec;
          if (!ec) log += name;
        }));
    if (exclusive)
      lock.async_lock(std::move(handler));
    else
      lock.async_lock_shared(std::move(handler));
    // Polling at once puts an immediate grant in log before start returns.
    drain();
    return index;
  }
};

TEST(RwLock, GrantsInOrderOfArrival) {
  Grants g;
  g.shared('a');
  g.shared('b');  // readers share
  g.exclusive('W');
  g.shared('c');  // held back by the waiting writer although only readers hold the lock
  EXPECT_EQ(g.log, "ab");
  // One reader still holds, so W keeps waiting.
  g.lock.unlock_shared();
  g.drain();
  EXPECT_EQ(g.log, "ab");
  g.lock.unlock_shared();
  g.drain();
  EXPECT_EQ(g.log, "abW");
  // d queues behind c since the queue is not empty, and X behind d.
  g.shared('d');
  g.exclusive('X');
  // One grant_waiting pass admits c and d together and stops at X because readers now hold.
  g.lock.unlock();
  g.drain();
  EXPECT_EQ(g.log, "abWcd") << "readers queued together enter together";
  g.lock.unlock_shared();
  g.lock.unlock_shared();
  g.drain();
  EXPECT_EQ(g.log, "abWcdX");
}

TEST(RwLock, TriesRespectTheQueue) {
  Grants g;
  EXPECT_TRUE(g.lock.try_lock_shared());
  EXPECT_TRUE(g.lock.try_lock_shared());
  // Two readers hold, so the exclusive try fails.
  EXPECT_FALSE(g.lock.try_lock());
  g.exclusive('W');
  EXPECT_FALSE(g.lock.try_lock_shared()) << "a reader may not pass a waiting writer";
  g.lock.unlock_shared();
  g.lock.unlock_shared();
  g.drain();
  EXPECT_EQ(g.log, "W");
  // W holds exclusively, so a shared try fails too.
  EXPECT_FALSE(g.lock.try_lock_shared());
  g.lock.unlock();
  EXPECT_TRUE(g.lock.try_lock());
  g.lock.unlock();
}

TEST(RwLock, CancelledWaiterLeavesTheQueueAndLetsOthersIn) {
  Grants g;
  asio::cancellation_signal signal;
  g.shared('a');
  // W queues behind reader a, and b then queues behind W.
  int writer = g.exclusive('W', signal.slot());
  g.shared('b');
  EXPECT_EQ(g.log, "a");
  // Cancelling W removes it and grant_waiting lets b in beside a.
  signal.emit(asio::cancellation_type::terminal);
  g.drain();
  EXPECT_EQ(g.results[writer], asio::error::operation_aborted);
  EXPECT_EQ(g.log, "ab");
  g.lock.unlock_shared();
  g.lock.unlock_shared();
  // Both readers are released, so X is granted immediately.
  g.exclusive('X');
  EXPECT_EQ(g.log, "abX") << "the cancelled writer holds nothing";
}

TEST(RwLock, AGrantThatBeatsTheCancellationHoldsTheLock) {
  Grants g;
  asio::cancellation_signal signal;
  g.exclusive('W');
  int reader = g.shared('r', signal.slot());
  // grant_waiting counts r as a reader before its completion runs, so the later emit finds r no
  // longer queued.
  g.lock.unlock();  // grants the reader; its completion is posted
  signal.emit(asio::cancellation_type::terminal);
  g.drain();
  EXPECT_EQ(g.results[reader], std::error_code());
  // X waits because r holds the lock.
  g.exclusive('X');
  EXPECT_EQ(g.log, "Wr");
  g.lock.unlock_shared();
  g.drain();
  EXPECT_EQ(g.log, "WrX");
}

// Coroutines on several threads take the lock in both modes, some of them cancelled while
// waiting: writers are always alone, and nothing stays locked at the end.
TEST(RwLock, ExclusionUnderLoadWithCancellations) {
  asio::io_context io;
  async::RwLock lock;
  std::atomic<int> readers = 0, writers = 0, violations = 0, granted = 0;
  constexpr int kTasks = 16, kRounds = 400;
  for (int t = 0; t < kTasks; ++t) {
    auto strand = asio::make_strand(io);
    asio::co_spawn(
        strand,
        [&, t]() -> asio::awaitable<void> {
          std::mt19937 rng(t);
          for (int i = 0; i < kRounds; ++i) {
            // About one acquisition in four is exclusive and one in five is cancelled.
            bool exclusive = rng() % 4 == 0;
            asio::cancellation_signal signal;
            bool cancel = rng() % 5 == 0;
            if (cancel) {
              // Posting to its own strand makes the emit run only after the coroutine suspends in
              // the acquisition; one already granted is unaffected and holds the lock.
              asio::post(co_await asio::this_coro::executor,
                         [&signal] { signal.emit(asio::cancellation_type::terminal); });
            }
            auto token = asio::bind_cancellation_slot(signal.slot(), use_nothrow);
            auto [ec] = exclusive ? co_await lock.async_lock(token)
                                  : co_await lock.async_lock_shared(token);
            if (ec) {
              EXPECT_EQ(ec, asio::error::operation_aborted);
              continue;
            }
            ++granted;
            if (exclusive) {
              // writers++ returns the old count, so any earlier writer or any reader counts as a
              // violation.
              if (writers++ != 0 || readers != 0) ++violations;
              std::this_thread::yield();
              --writers;
              lock.unlock();
            } else {
              ++readers;
              // A reader that sees a writer also counts as a violation.
              if (writers != 0) ++violations;
              std::this_thread::yield();
              --readers;
              lock.unlock_shared();
            }
          }
        },
        asio::detached);
  }
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { io.run(); });
  for (auto& th : threads) th.join();
  EXPECT_EQ(violations, 0);
  EXPECT_GT(granted, 0);
  bool free_at_end = false;
  io.restart();
  // An immediate exclusive grant shows no reader or writer holds the lock and nobody is queued.
  lock.async_lock(asio::bind_executor(io, [&](std::error_code ec) { free_at_end = !ec; }));
  io.poll();
  EXPECT_TRUE(free_at_end);
}

}  // namespace
