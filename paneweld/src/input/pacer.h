// The one way that synthetic input events go to the compositor: at a pace that neither
// the compositor nor the client it passes them to can be overrun by. Its waits are also
// where a run notices a stop request (input/stop_signals.h): each of them fails with the
// request once one has come, so that the run lets go of what it holds and ends.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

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
  // last wait, waits until the compositor has handled it and its clients have read
  // enough of what it passed on.
  Result<void> pace();

  // The same wait, now: after a change the client has to take in first.
  Result<void> settle();

  // A pause the operation asks for: what is queued goes out first. A stop request cuts
  // it short.
  Result<void> pause(uint64_t ms);

  // Waits until the compositor has handled every request sent.
  Result<void> roundtrip();

 private:
  Result<void> flush();
  Result<void> wait_for_clients();
  // Fails with the stop request, if one has come.
  Result<void> unless_stopped() const;

  const WaylandSession& session_;
  wl_event_queue* queue_;
  std::string context_;
  std::optional<ClientQueues> clients_;
  uint32_t unflushed_ = 0;
  // With the clients' queues in view: how many bytes the compositor may still add to any
  // of them before the next look.
  int64_t room_ = 0;
  // Without that view: requests sent since the last roundtrip.
  uint32_t unpaced_ = 0;
};

}  // namespace paneweld
