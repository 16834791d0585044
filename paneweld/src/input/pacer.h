// The one way that synthetic input events go to the compositor: at a pace that neither
// the compositor nor the client it passes them to can be overrun by. Its waits are also
// where a run notices a stop request (input/stop_signals.h): each of them fails with the
// request once one has come, so that the run lets go of what it holds and ends.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

#include "client_queues.h"
#include "wayland.h"

struct wl_event_queue;

namespace paneweld {

// Requests queued between two flushes. A request of the input loops is at most 32 bytes,
// so the library's 4 KiB buffer stays at most half full and never writes on its own.
inline constexpr uint32_t FLUSH_EVERY_REQUESTS = 64;

class Pacer {
 public:
  // `context` heads every failure, such as "type roundtrip".
  Pacer(const WaylandSession& session, wl_event_queue* queue, std::string context);
  Pacer(const Pacer&) = delete;

  // Counts `requests` just queued, and writes them out before the library's buffer fills.
  // Never fails for a stop request: what is sent together, such as a press and its
  // release, goes together.
  Result<void> sent(uint32_t requests);

  // A point where the operation holds nothing down. When enough has been sent since the
  // last wait, waits until the compositor has handled it and the clients our input goes
  // to have read enough of what it passed on.
  Result<void> pace();

  // The same wait, now, after a change that the compositor passes on to every client,
  // such as a new keymap: what that adds to the queues of clients that get nothing else
  // from us holds no run back.
  Result<void> settle();

  // A pause the operation asks for: what is queued goes out first. A stop request cuts
  // it short.
  Result<void> pause(uint64_t ms);

  // Waits until the compositor has handled every request sent.
  Result<void> roundtrip();

 private:
  // A client queue as the looks since the last change for every client have seen it.
  struct Watched {
    uint64_t lowest = 0;   // its lowest fill since then
    bool reached = false;  // it grew since: our input goes to that client
  };

  // No view of the clients' queues, or some client out of it: the pace that needs no view
  // holds as well.
  bool blind() const { return !clients_ || !clients_->complete(); }
  Result<void> flush();
  Result<void> wait();
  Result<void> wait_for_clients();
  // Waits until `queue` is down to the level where sending resumes; returns its fill then.
  Result<uint64_t> drain(const ClientQueue& queue);
  // Fails with the stop request, if one has come.
  Result<void> unless_stopped() const;

  const WaylandSession& session_;
  wl_event_queue* queue_;
  std::string context_;
  std::optional<ClientQueues> clients_;
  // A change for every client was sent since the last look: the next look starts afresh.
  bool rebase_due_ = true;
  std::unordered_map<uint32_t, Watched> watched_;  // by socket inode
  uint32_t unflushed_ = 0;
  // With client queues in view: how many bytes the compositor may still add to the
  // queues our input goes to before the next look.
  int64_t room_ = 0;
  // Requests sent since the last roundtrip.
  uint32_t unpaced_ = 0;
};

}  // namespace paneweld
