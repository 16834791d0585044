#include "input/pacer.h"

#include <chrono>

#include <wayland-client.h>

#include "input/stop_signals.h"

namespace paneweld {

namespace {

// The share of a client's socket that the compositor may fill before we wait. A client
// is dropped once its socket is full; a quarter leaves room for what one batch adds
// between two looks and for a client that stalls just then.
constexpr double QUEUE_LIMIT = 0.25;
// What one request can add to a client's queue, the kernel's bookkeeping included: the
// event or two the compositor passes on for it, about 30 bytes, in writes of up to 4 KiB
// that cost up to twice their size.
constexpr int64_t BYTES_PER_REQUEST = 64;
// What one write of ours can add besides: the compositor passes on what it read in a
// write of its own, and the kernel books about a kilobyte for even the smallest one.
constexpr int64_t BYTES_PER_WRITE = 1280;
// With no other client in view nothing can be overrun; look again soon, in case one comes.
constexpr int64_t ROOM_WITHOUT_CLIENTS = 32768;
// Without a view of the clients' queues: a roundtrip every 40 requests (20 characters)
// and 10 ms for the client to read, about 1,600 characters a second. Chromium pinned to
// one busy core reads some 2,000.
constexpr uint32_t BLIND_BATCH_REQUESTS = 40;
constexpr uint64_t BLIND_YIELD_MS = 10;
// While a client's queue is over the limit, how often to look again.
constexpr uint64_t RECHECK_MS = 1;

Result<void> in_context(Result<void> result, const std::string& context) {
  if (result) return result;
  return std::unexpected(std::move(result.error()).context(context));
}

// Bytes the fullest queue may still take before it reaches the limit.
int64_t room_in(const QueueFill& fill) {
  if (fill.capacity == 0) return ROOM_WITHOUT_CLIENTS;
  return static_cast<int64_t>(QUEUE_LIMIT * static_cast<double>(fill.capacity)) -
         static_cast<int64_t>(fill.queued);
}

}  // namespace

Pacer::Pacer(const WaylandSession& session, wl_event_queue* queue, std::string context)
    : session_(session),
      queue_(queue),
      context_(std::move(context)),
      clients_(ClientQueues::watch(wl_display_get_fd(session.display()))) {
  if (clients_) room_ = room_in(clients_->fullest_at_start(QUEUE_LIMIT));
}

Result<void> Pacer::flush() {
  unflushed_ = 0;
  room_ -= BYTES_PER_WRITE;
  return in_context(session_.flush(), context_);
}

Result<void> Pacer::sent(uint32_t requests) {
  unflushed_ += requests;
  unpaced_ += requests;
  room_ -= requests * BYTES_PER_REQUEST;
  if (unflushed_ < FLUSH_EVERY_REQUESTS) return {};
  return flush();
}

Result<void> Pacer::unless_stopped() const {
  if (int signal = stop_request())
    return in_context(errorchain::fail(stopped_by(signal)), context_);
  return {};
}

Result<void> Pacer::pace() {
  if (clients_ ? room_ > 0 : unpaced_ < BLIND_BATCH_REQUESTS) return unless_stopped();
  return settle();
}

Result<void> Pacer::settle() {
  if (auto done = roundtrip(); !done) return done;
  if (clients_) return wait_for_clients();
  pause_unless_stopped(BLIND_YIELD_MS);
  return unless_stopped();
}

Result<void> Pacer::wait_for_clients() {
  using Clock = std::chrono::steady_clock;
  const auto limit = std::chrono::milliseconds(COMPOSITOR_WAIT_MS);
  auto deadline = Clock::now() + limit;
  while (true) {
    if (auto going_on = unless_stopped(); !going_on) return going_on;
    std::optional<QueueFill> fill = clients_->fullest(QUEUE_LIMIT);
    if (!fill) {
      // The kernel stopped telling: go on at the blind pace.
      clients_.reset();
      pause_unless_stopped(BLIND_YIELD_MS);
      return unless_stopped();
    }
    const int64_t room = room_in(*fill);
    if (room > 0) {
      room_ = room;
      return {};
    }
    // The client reads, if slowly: the limit counts from its last progress.
    if (room > room_) deadline = Clock::now() + limit;
    room_ = room;
    if (Clock::now() > deadline)
      return in_context(errorchain::fail("an application stopped reading its input (nothing "
                                         "read for " +
                                         std::to_string(COMPOSITOR_WAIT_MS / 1000) + " s)"),
                        context_);
    pause_unless_stopped(RECHECK_MS);
  }
}

Result<void> Pacer::pause(uint64_t ms) {
  if (auto flushed = flush(); !flushed) return flushed;
  pause_unless_stopped(ms);
  return unless_stopped();
}

Result<void> Pacer::roundtrip() {
  unflushed_ = 0;
  unpaced_ = 0;
  if (auto done = session_.roundtrip(queue_); !done) return in_context(std::move(done), context_);
  return unless_stopped();
}

}  // namespace paneweld
