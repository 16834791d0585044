/*
 * Opens the compositor connection from WAYLAND_SOCKET or WAYLAND_DISPLAY, records the advertised
 * globals with one registry roundtrip on a private queue, and hands the display to a
 * WaylandSession. Each operation gets its own queue from new_queue, which the session destroys
 * together with the display. bind, roundtrip and dispatch_timeout all go through flush and
 * dispatch_once, which bound every wait by wait_ms_ and turn socket or protocol failures into an
 * ErrorChain through describe_dispatch_error. The same snapshot of globals feeds the doctor
 * report.
 */
#include "wayland.h"

#include "env.h"
#include "wayland_error.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>

#include <wayland-client.h>

namespace paneweld {

namespace {

constexpr const char* kConnectContext =
    "failed to connect to the Wayland compositor (is WAYLAND_DISPLAY set?)";
constexpr const char* kSocketGarbage = "WAYLAND_SOCKET was set but contained garbage";
constexpr const char* kNoCompositor = "Could not find wayland compositor";
constexpr const char* kLibraryFailed = "The wayland library could not be loaded";

// A decimal int with an optional sign and nothing else.
std::optional<int> parse_fd(const std::string& text) {
  int value = 0;
  const char* first = text.data();
  const char* last = first + text.size();
  // from_chars rejects '+', so one leading '+' is skipped: "+12" gives 12, while "+-5" and a lone
  // "+" keep the '+' and fail.
  if (first != last && *first == '+' && last - first > 1 && first[1] != '-') ++first;
  auto [end, ec] = std::from_chars(first, last, value);
  // Trailing text ("12x"), an empty string and values out of int range are all rejected.
  if (ec != std::errc() || end != last || first == last) return std::nullopt;
  return value;
}

Result<int> socket_from_environment() {
  if (auto text = env_utf8("WAYLAND_SOCKET")) {
    auto fd = parse_fd(*text);
    // Removed from this process's environment whether or not it parses.
    unsetenv("WAYLAND_SOCKET");
    if (!fd) return errorchain::fail(kSocketGarbage);
    int flags = fcntl(*fd, F_GETFD);
    // Marks the inherited descriptor close-on-exec; a number that names no open descriptor fails
    // F_GETFD and is rejected as garbage.
    if (flags == -1 || fcntl(*fd, F_SETFD, flags | FD_CLOEXEC) == -1)
      return errorchain::fail(kSocketGarbage);
    return *fd;
  }

  // WAYLAND_DISPLAY is taken as raw bytes; unlike the library there is no default name.
  const char* name = std::getenv("WAYLAND_DISPLAY");
  if (!name) return errorchain::fail(kNoCompositor);
  std::string path;
  if (name[0] == '/') {
    path = name;
  } else {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    // A relative name needs an absolute runtime dir, e.g. "wayland-1" under "/run/user/1000"
    // connects to "/run/user/1000/wayland-1".
    if (!runtime || runtime[0] != '/') return errorchain::fail(kNoCompositor);
    path = std::string(runtime) + "/" + name;
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path must also hold the terminating nul copied below, hence >=.
  if (path.size() >= sizeof addr.sun_path) return errorchain::fail(kNoCompositor);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errorchain::fail(kNoCompositor);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return errorchain::fail(kNoCompositor);
  }
  return fd;
}

Result<wl_display*> connect_from_environment() {
  auto fd = socket_from_environment();
  if (!fd) return std::unexpected(std::move(fd.error()));
  // The library closes the descriptor itself when it fails.
  wl_display* display = wl_display_connect_to_fd(*fd);
  if (!display) return errorchain::fail(kLibraryFailed);
  return display;
}

void handle_registry_event(void* data, wl_registry*, uint32_t name, const char* interface,
                           uint32_t version) {
  // data is the Globals given to wl_registry_add_listener in connect_wayland. Outputs accumulate;
  // every other listed interface keeps the last advertisement seen; unknown interfaces are
  // ignored.
  auto* globals = static_cast<Globals*>(data);
  std::string_view iface(interface);
  AdvertisedGlobal g{name, version};
  if (iface == "wl_output") {
    globals->outputs.push_back(g);
  } else if (iface == "zwlr_virtual_pointer_manager_v1") {
    globals->virtual_pointer = g;
  } else if (iface == "zwp_virtual_keyboard_manager_v1") {
    globals->virtual_keyboard = g;
  } else if (iface == "zwlr_screencopy_manager_v1") {
    globals->screencopy = g;
  } else if (iface == "zwlr_foreign_toplevel_manager_v1") {
    globals->foreign_toplevel_wlr = g;
  } else if (iface == "ext_foreign_toplevel_list_v1") {
    globals->foreign_toplevel_ext = g;
  } else if (iface == "zxdg_output_manager_v1") {
    globals->xdg_output = g;
  } else if (iface == "wl_seat") {
    globals->wl_seat = g;
  } else if (iface == "wl_shm") {
    globals->wl_shm = g;
  }
}

// A no-op, so the listener has a callable entry for removals.
void registry_global_remove(void*, wl_registry*, uint32_t) {}

const wl_registry_listener kRegistryListener = {handle_registry_event, registry_global_remove};

using Clock = std::chrono::steady_clock;

// Whole milliseconds from now until `deadline`, 0 once it has passed.
int ms_until(Clock::time_point deadline) {
  // Rounded up so that 0.2 ms left gives 1, not 0, and poll doesn't give up early; clamped to fit
  // poll's int timeout.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
}

std::string wait_text(int ms) {
  // 10000 gives "10 s", 2500 gives "2500 ms".
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

void sync_done(void* data, wl_callback* callback, uint32_t) {
  *static_cast<bool*>(data) = true;
  wl_callback_destroy(callback);
}

const wl_callback_listener kSyncListener = {sync_done};

}  // namespace

// The moved-from session is left with a null display, so its destructor does nothing and each
// queue is destroyed once.
WaylandSession::WaylandSession(WaylandSession&& other) noexcept
    : display_(other.display_),
      registry_(other.registry_),
      globals_(std::move(other.globals_)),
      wait_ms_(other.wait_ms_),
      queues_(std::move(other.queues_)) {
  other.display_ = nullptr;
  other.registry_ = nullptr;
  other.queues_.clear();
}

WaylandSession::~WaylandSession() {
  if (!display_) return;
  // Queues go before the disconnect that frees the display they belong to.
  for (wl_event_queue* q : queues_) wl_event_queue_destroy(q);
  wl_display_disconnect(display_);
}

wl_event_queue* WaylandSession::new_queue() {
  wl_event_queue* q = wl_display_create_queue(display_);
  queues_.push_back(q);
  return q;
}

void* WaylandSession::bind(const AdvertisedGlobal& global, const wl_interface* interface,
                           uint32_t cap, wl_event_queue* queue) const {
  // Bind through a wrapper so that the new object is on `queue` from its creation.
  auto* wrapper = static_cast<wl_registry*>(wl_proxy_create_wrapper(registry_));
  wl_proxy_set_queue(reinterpret_cast<wl_proxy*>(wrapper), queue);
  // The version is capped by the caller, e.g. advertised 7 with cap 4 binds version 4.
  void* proxy = wl_registry_bind(wrapper, global.name, interface, std::min(global.version, cap));
  wl_proxy_wrapper_destroy(wrapper);
  return proxy;
}

ErrorChain WaylandSession::dispatch_error() const {
  return describe_dispatch_error(display_);
}

ErrorChain WaylandSession::broken_connection(int err) const {
  // A compositor that closes the connection over a protocol error sends the error first:
  // read it, so that the message names it.
  if (wl_display_get_error(display_) == 0 && wl_display_prepare_read(display_) == 0) {
    if (wl_display_read_events(display_) == 0) wl_display_dispatch_pending(display_);
  }
  // Restored because the calls above may change errno, and dispatch_error falls back to it.
  errno = err;
  return dispatch_error();
}

Result<void> WaylandSession::flush() const {
  const int wait_ms = wait_ms_;
  Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(wait_ms);
  while (wl_display_flush(display_) < 0) {
    // A failed connection reports its first error again on every flush, EAGAIN included.
    if (wl_display_get_error(display_) != 0) return std::unexpected(dispatch_error());
    // Any errno but EAGAIN means the socket itself failed.
    if (errno != EAGAIN) return std::unexpected(broken_connection(errno));
    // The socket is full: wait until the compositor has read from it.
    pollfd pfd{wl_display_get_fd(display_), POLLOUT, 0};
    // Past the deadline ms_until gives 0, so poll only checks once and returns 0.
    int ready = poll(&pfd, 1, ms_until(deadline));
    // An interrupted poll (EINTR) falls through and retries the flush with the same deadline.
    if (ready < 0 && errno != EINTR) return std::unexpected(broken_connection(errno));
    if (ready == 0)
      return errorchain::fail("the compositor stopped reading requests (none taken for " +
                              wait_text(wait_ms) + ")");
    // It read some: the limit starts again.
    if (ready > 0) deadline = Clock::now() + std::chrono::milliseconds(wait_ms);
  }
  return {};
}

Result<bool> WaylandSession::dispatch_once(wl_event_queue* queue, int timeout_ms) const {
  // Nonzero means events for `queue` are already queued: the library requires dispatching those
  // instead of reading.
  if (wl_display_prepare_read_queue(display_, queue) != 0) {
    if (wl_display_dispatch_queue_pending(display_, queue) < 0)
      return std::unexpected(dispatch_error());
    return true;
  }
  pollfd pfd{wl_display_get_fd(display_), POLLIN, 0};
  int ready = poll(&pfd, 1, timeout_ms);
  // On timeout or interrupt the prepared read must be cancelled before returning; errno is saved
  // first because the cancel may change it.
  if (ready <= 0) {
    int err = errno;
    wl_display_cancel_read(display_);
    if (ready < 0 && err != EINTR) return std::unexpected(broken_connection(err));
    // EINTR returns true so the caller loops as if something had arrived; a plain timeout returns
    // false.
    return ready < 0;
  }
  if (wl_display_read_events(display_) < 0) return std::unexpected(dispatch_error());
  if (wl_display_dispatch_queue_pending(display_, queue) < 0)
    return std::unexpected(dispatch_error());
  return true;
}

Result<void> WaylandSession::roundtrip(wl_event_queue* queue) const {
  // The sync goes through a wrapper so its callback is on `queue`, not the default queue.
  auto* wrapper = static_cast<wl_display*>(wl_proxy_create_wrapper(display_));
  if (!wrapper) return std::unexpected(dispatch_error());
  wl_proxy_set_queue(reinterpret_cast<wl_proxy*>(wrapper), queue);
  wl_callback* callback = wl_display_sync(wrapper);
  wl_proxy_wrapper_destroy(wrapper);
  if (!callback) return std::unexpected(dispatch_error());
  bool done = false;
  // `done` lives on this frame; the callback is destroyed below whenever it never fired, so no
  // listener is left pointing here.
  wl_callback_add_listener(callback, &kSyncListener, &done);

  // A failed flush skips the loop and its error is returned.
  auto answered = flush();
  // Fixed for the whole roundtrip: unrelated events arriving on `queue` don't extend it.
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(wait_ms_);
  while (answered && !done) {
    auto read = dispatch_once(queue, ms_until(deadline));
    if (!read) {
      answered = std::unexpected(std::move(read.error()));
    } else if (!*read && !done) {
      answered = errorchain::fail("the compositor did not answer within " + wait_text(wait_ms_));
    }
  }
  if (!done) wl_callback_destroy(callback);
  return answered;
}

Result<void> WaylandSession::dispatch_timeout(wl_event_queue* queue, int timeout_ms) const {
  if (auto flushed = flush(); !flushed) return flushed;
  // Waits once: it returns after the first batch or at the timeout, and a timeout is not an error.
  auto read = dispatch_once(queue, timeout_ms);
  if (!read) return std::unexpected(std::move(read.error()));
  return {};
}

Result<WaylandSession> connect_wayland() {
  // Installed before connecting, so log lines from this connection are kept for error messages.
  capture_library_log();
  auto display = connect_from_environment();
  if (!display) return std::unexpected(std::move(display.error()).context(kConnectContext));

  // The registry is created on a private startup queue through a wrapper, so its events are
  // dispatched only in the roundtrip below.
  wl_event_queue* startup = wl_display_create_queue(*display);
  auto* wrapper = static_cast<wl_display*>(wl_proxy_create_wrapper(*display));
  wl_proxy_set_queue(reinterpret_cast<wl_proxy*>(wrapper), startup);
  wl_registry* registry = wl_display_get_registry(wrapper);
  wl_proxy_wrapper_destroy(wrapper);

  Globals globals;
  // Events fill the local `globals`; the session starts with an empty set and gets it only after a
  // successful roundtrip.
  wl_registry_add_listener(registry, &kRegistryListener, &globals);
  WaylandSession session(*display, registry, Globals{});
  // Registered so the session destroys this queue, also on the failure return below.
  session.queues_.push_back(startup);
  if (auto done = session.roundtrip(startup); !done)
    return std::unexpected(
        std::move(done.error()).context("failed the initial registry roundtrip"));
  // Later registry events are never dispatched: the snapshot is all an operation sees.
  session.globals_ = std::move(globals);
  return session;
}

std::string detect_compositor() {
  // Guessed from which of these variables is present; the first match wins.
  if (std::getenv("SWAYSOCK")) return "sway";
  if (std::getenv("HYPRLAND_INSTANCE_SIGNATURE")) return "hyprland";
  if (std::getenv("NIRI_SOCKET")) return "niri";
  return "unknown";
}

DoctorReport build_doctor_report(const WaylandSession& session) {
  const Globals& g = session.globals();
  auto version = [](const std::optional<AdvertisedGlobal>& a) -> std::optional<uint32_t> {
    if (!a) return std::nullopt;
    return a->version;
  };
  DoctorReport report;
  const char* display = std::getenv("WAYLAND_DISPLAY");
  // A WAYLAND_DISPLAY that isn't valid UTF-8 is reported as "<unset>", like a missing one.
  report.wayland_display = display && valid_utf8(display) ? display : "<unset>";
  report.compositor = detect_compositor();
  report.globals.virtual_pointer = version(g.virtual_pointer);
  report.globals.virtual_keyboard = version(g.virtual_keyboard);
  report.globals.screencopy = version(g.screencopy);
  report.globals.foreign_toplevel_wlr = version(g.foreign_toplevel_wlr);
  report.globals.foreign_toplevel_ext = version(g.foreign_toplevel_ext);
  report.globals.xdg_output = version(g.xdg_output);
  // Outputs are counted, not versioned, since any number of them can be advertised.
  report.globals.wl_output_count = g.outputs.size();
  report.globals.wl_seat = version(g.wl_seat);
  report.globals.wl_shm = version(g.wl_shm);
  return report;
}

}  // namespace paneweld
