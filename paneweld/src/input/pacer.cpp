#include "input/pacer.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <vector>

#include <wayland-client.h>

#include "input/stop_signals.h"

namespace paneweld {

namespace {

using Clock = std::chrono::steady_clock;

// The share of a client's socket that the compositor may fill before we wait. A client
// is dropped once its socket is full; a quarter leaves room for what one batch adds
// between two looks and for a client that stalls just then.
constexpr double QUEUE_LIMIT = 0.25;
// A wait lasts until the queue is down to half the limit, so that the next batch is
// large and the looks, which cost the kernel a walk over every socket, are few.
constexpr double RESUME_LEVEL = QUEUE_LIMIT / 2;
// What one request can add to a client's queue, the kernel's bookkeeping included: the
// event or two the compositor passes on for it, about 30 bytes, in writes of up to 4 KiB
// that cost up to twice their size.
constexpr int64_t BYTES_PER_REQUEST = 64;
// What one write of ours can add besides: the compositor passes on what it read in a
// write of its own, and the kernel books about a kilobyte for even the smallest one.
constexpr int64_t BYTES_PER_WRITE = 1280;
// With no client in view, how much to send before looking again, in case one comes.
constexpr int64_t ROOM_WITHOUT_CLIENTS = 32768;
// Without a view of the clients' queues: a roundtrip every 40 requests (20 characters)
// and 20 ms for the client to read, about 950 characters a second. That stays below what
// Chromium takes in on a share of two busy cores; faster, its backlog grows until it stops
// reading for seconds, and the compositor drops it.
constexpr uint32_t BLIND_BATCH_REQUESTS = 40;
constexpr uint64_t BLIND_YIELD_MS = 20;
// While a queue drains, the next look comes when it should be down to the resume level
// at the pace it drains, within these bounds; a queue that does not drain is looked at
// ever less often.
constexpr double FIRST_RECHECK_MS = 1;
constexpr double LONGEST_RECHECK_MS = 50;

Result<void> in_context(Result<void> result, const std::string& context) {
  if (result) return result;
  return std::unexpected(std::move(result.error()).context(context));
}

int64_t limit_of(const QueueFill& fill) {
  return static_cast<int64_t>(QUEUE_LIMIT * static_cast<double>(fill.capacity));
}

double ms_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

}  // namespace

Pacer::Pacer(const WaylandSession& session, wl_event_queue* queue, std::string context)
    : session_(session),
      queue_(queue),
      context_(std::move(context)),
      clients_(ClientQueues::watch(wl_display_get_fd(session.display()))) {
  std::optional<std::vector<ClientQueue>> first;
  if (clients_ && !(first = clients_->look())) clients_.reset();
  if (!first) return;
  // Which clients our input reaches shows only once it is on its way: until the first
  // wait, no queue under the limit may pass it.
  room_ = first->empty() ? ROOM_WITHOUT_CLIENTS : INT64_MAX;
  for (const ClientQueue& q : *first) {
    const int64_t left = limit_of(q.fill) - static_cast<int64_t>(q.fill.queued);
    room_ = std::min(room_, left > 0 ? left : limit_of(q.fill));
  }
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
  const bool due = (clients_ && room_ <= 0) || (blind() && unpaced_ >= BLIND_BATCH_REQUESTS);
  if (!due) return unless_stopped();
  return wait();
}

Result<void> Pacer::settle() {
  rebase_due_ = true;
  return wait();
}

Result<void> Pacer::wait() {
  if (auto done = roundtrip(); !done) return done;
  if (clients_ && (rebase_due_ || room_ <= 0)) {
    if (auto waited = wait_for_clients(); !waited) return waited;
  }
  if (!blind()) return {};
  pause_unless_stopped(BLIND_YIELD_MS);
  return unless_stopped();
}

Result<void> Pacer::wait_for_clients() {
  // The compositor passes a change for every client on as it handles it, but writes it
  // out only after answering the roundtrip that followed. Once a second one is answered,
  // it is in the queues, and the look below starts from there.
  if (rebase_due_) {
    if (auto done = roundtrip(); !done) return done;
  }
  auto looked = clients_->look();
  if (!looked) {
    // The kernel stopped telling: go on at the pace that needs no view.
    clients_.reset();
    return {};
  }

  // A queue that grew since the last change for every client belongs to a client that
  // our input goes to; one that did not, however full, holds no run back.
  std::unordered_map<uint32_t, Watched> seen;
  std::vector<const ClientQueue*> reached;
  for (const ClientQueue& q : *looked) {
    Watched w{q.fill.queued, false};
    if (auto before = watched_.find(q.inode); before != watched_.end()) {
      w = before->second;
      if (rebase_due_ || q.fill.queued <= w.lowest)
        w.lowest = q.fill.queued;
      else
        w.reached = true;
    }
    if (w.reached) reached.push_back(&q);
    seen.emplace(q.inode, w);
  }
  watched_ = std::move(seen);
  rebase_due_ = false;

  // While no client is known to get our input, one that it starts to reach is seen before
  // its queue is past the limit by more than the limit.
  room_ = looked->empty() ? ROOM_WITHOUT_CLIENTS : INT64_MAX;
  if (reached.empty()) {
    for (const ClientQueue& q : *looked) room_ = std::min(room_, limit_of(q.fill));
  }
  for (const ClientQueue* q : reached) {
    uint64_t queued = q->fill.queued;
    if (static_cast<int64_t>(queued) >= limit_of(q->fill)) {
      auto drained = drain(*q);
      if (!drained) return std::unexpected(std::move(drained.error()));
      queued = *drained;
      Watched& w = watched_[q->inode];
      w.lowest = std::min(w.lowest, queued);
    }
    room_ = std::min(room_, limit_of(q->fill) - static_cast<int64_t>(queued));
  }
  return {};
}

Result<uint64_t> Pacer::drain(const ClientQueue& queue) {
  const auto limit = std::chrono::milliseconds(COMPOSITOR_WAIT_MS);
  const auto resume =
      static_cast<uint64_t>(RESUME_LEVEL * static_cast<double>(queue.fill.capacity));
  uint64_t queued = queue.fill.queued;
  auto looked_at = Clock::now();
  auto deadline = looked_at + limit;
  double recheck_ms = FIRST_RECHECK_MS;
  while (true) {
    if (auto going_on = unless_stopped(); !going_on)
      return std::unexpected(std::move(going_on.error()));
    pause_unless_stopped(static_cast<uint64_t>(recheck_ms));
    std::optional<QueueFill> fill = clients_->fill_of(queue);
    const auto now = Clock::now();
    if (!fill || fill->queued <= resume) return fill ? fill->queued : 0;
    if (fill->queued < queued) {
      // The client reads, if slowly: the limit counts from its last progress.
      deadline = now + limit;
      const double per_ms =
          static_cast<double>(queued - fill->queued) / std::max(ms_between(looked_at, now), 0.001);
      recheck_ms = static_cast<double>(fill->queued - resume) / per_ms;
    } else {
      recheck_ms *= 2;
    }
    recheck_ms = std::clamp(recheck_ms, FIRST_RECHECK_MS, LONGEST_RECHECK_MS);
    queued = fill->queued;
    looked_at = now;
    if (now > deadline) {
      auto stuck = in_context(errorchain::fail("an application stopped reading its input "
                                               "(nothing read for " +
                                               std::to_string(COMPOSITOR_WAIT_MS / 1000) + " s)"),
                              context_);
      return std::unexpected(std::move(stuck.error()));
    }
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
