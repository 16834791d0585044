// The one compositor connection of a run and the globals it advertised.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "output.h"

struct wl_display;
struct wl_registry;
struct wl_event_queue;
struct wl_interface;

namespace paneweld {

inline constexpr uint32_t WL_OUTPUT_MAX_VERSION = 4;
inline constexpr uint32_t XDG_OUTPUT_MANAGER_MAX_VERSION = 3;
inline constexpr uint32_t SCREENCOPY_MANAGER_MAX_VERSION = 3;
inline constexpr uint32_t WL_SHM_MAX_VERSION = 1;
inline constexpr uint32_t VIRTUAL_POINTER_MANAGER_MAX_VERSION = 2;
inline constexpr uint32_t VIRTUAL_KEYBOARD_MANAGER_MAX_VERSION = 1;
inline constexpr uint32_t FOREIGN_TOPLEVEL_MANAGER_MAX_VERSION = 3;
inline constexpr uint32_t FOREIGN_TOPLEVEL_LIST_MAX_VERSION = 1;
inline constexpr uint32_t WL_SEAT_MAX_VERSION = 7;

// The longest a run waits on the compositor: for room in a full socket, or for the answer
// to a roundtrip. A compositor that is gone or stuck ends the run instead of hanging it.
inline constexpr int COMPOSITOR_WAIT_MS = 10000;

struct AdvertisedGlobal {
  uint32_t name = 0;
  uint32_t version = 0;
};

struct Globals {
  std::vector<AdvertisedGlobal> outputs;
  std::optional<AdvertisedGlobal> virtual_pointer;
  std::optional<AdvertisedGlobal> virtual_keyboard;
  std::optional<AdvertisedGlobal> screencopy;
  std::optional<AdvertisedGlobal> foreign_toplevel_wlr;
  std::optional<AdvertisedGlobal> foreign_toplevel_ext;
  std::optional<AdvertisedGlobal> xdg_output;
  std::optional<AdvertisedGlobal> wl_seat;
  std::optional<AdvertisedGlobal> wl_shm;
};

class WaylandSession {
 public:
  WaylandSession(wl_display* display, wl_registry* registry, Globals globals,
                 int wait_ms = COMPOSITOR_WAIT_MS)
      : display_(display), registry_(registry), globals_(std::move(globals)), wait_ms_(wait_ms) {}
  ~WaylandSession();
  WaylandSession(WaylandSession&& other) noexcept;
  WaylandSession& operator=(WaylandSession&&) = delete;
  WaylandSession(const WaylandSession&) = delete;

  const Globals& globals() const { return globals_; }
  wl_display* display() const { return display_; }
  wl_registry* registry() const { return registry_; }

  // A new event queue for one operation. It lives as long as the session: proxies
  // attached to it may still receive events after the operation is done, and the
  // library would queue those into a freed queue.
  wl_event_queue* new_queue();

  // Binds `global` at min(advertised, cap) onto `queue`; returns the new proxy.
  void* bind(const AdvertisedGlobal& global, const wl_interface* interface, uint32_t cap,
             wl_event_queue* queue) const;

  // Blocks until the compositor has answered a sync on `queue`, dispatching its events.
  // Fails with the library's dispatch error text ("Backend error: ..."), or when no
  // answer comes within the wait limit.
  Result<void> roundtrip(wl_event_queue* queue) const;

  // Dispatches what arrives for `queue`, first waiting up to `timeout_ms` for something
  // to arrive. Fails like `roundtrip`.
  Result<void> dispatch_timeout(wl_event_queue* queue, int timeout_ms) const;

  // The dispatch error of a failed library call, as `roundtrip` reports it.
  ErrorChain dispatch_error() const;

  // Writes every buffered request, waiting while the socket is full. Fails when the
  // connection is broken, or when the compositor takes nothing for the wait limit.
  //
  // The library keeps at most 4 KiB of requests. When that fills it writes them itself
  // without waiting, and a full socket then breaks the connection for good: whoever
  // sends many requests flushes here well before that.
  Result<void> flush() const;

 private:
  friend Result<WaylandSession> connect_wayland();
  // Dispatches the events already read for `queue`, or else waits up to `timeout_ms` for
  // more, reads and dispatches them. False when the wait ran out with nothing read.
  Result<bool> dispatch_once(wl_event_queue* queue, int timeout_ms) const;
  // The error of a connection whose socket failed with `err`.
  ErrorChain broken_connection(int err) const;

  wl_display* display_;
  wl_registry* registry_;
  Globals globals_;
  int wait_ms_;
  std::vector<wl_event_queue*> queues_;
};

Result<WaylandSession> connect_wayland();
std::string detect_compositor();
DoctorReport build_doctor_report(const WaylandSession& session);

}  // namespace paneweld
