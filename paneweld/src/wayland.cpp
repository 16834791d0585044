#include "wayland.h"

#include "env.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>

#include <wayland-client.h>

#include "ext-foreign-toplevel-list-v1-client-protocol.h"
#include "virtual-keyboard-unstable-v1-client-protocol.h"
#include "wlr-foreign-toplevel-management-unstable-v1-client-protocol.h"
#include "wlr-screencopy-unstable-v1-client-protocol.h"
#include "wlr-virtual-pointer-unstable-v1-client-protocol.h"
#include "xdg-output-unstable-v1-client-protocol.h"

namespace paneweld {

namespace {

constexpr const char* kConnectContext =
    "failed to connect to the Wayland compositor (is WAYLAND_DISPLAY set?)";
constexpr const char* kSocketGarbage = "WAYLAND_SOCKET was set but contained garbage";
constexpr const char* kNoCompositor = "Could not find wayland compositor";
constexpr const char* kLibraryFailed = "The wayland library could not be loaded";

// The library reports a protocol error's message only through its log; keep the last
// line so the error text can carry it. Nothing of the library reaches stderr.
std::string g_last_library_log;

void library_log(const char* fmt, va_list args) {
  char buf[1024];
  std::vsnprintf(buf, sizeof buf, fmt, args);
  g_last_library_log = buf;
}

Result<wl_display*> connect_from_environment() {
  wl_log_set_handler_client(library_log);

  if (auto socket_env = env_utf8("WAYLAND_SOCKET")) {
    const std::string& text = *socket_env;
    char* end = nullptr;
    errno = 0;
    long fd = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || errno != 0 || fd < 0 || fd > INT32_MAX)
      return errorchain::fail(kSocketGarbage);
    unsetenv("WAYLAND_SOCKET");
    int flags = fcntl(static_cast<int>(fd), F_GETFD);
    if (flags == -1 || fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC) == -1)
      return errorchain::fail(kSocketGarbage);
    wl_display* display = wl_display_connect_to_fd(static_cast<int>(fd));
    if (!display) return errorchain::fail(kLibraryFailed);
    return display;
  }

  // WAYLAND_DISPLAY is taken as raw bytes, like the library does; there is no default.
  const char* name = std::getenv("WAYLAND_DISPLAY");
  if (!name) return errorchain::fail(kNoCompositor);
  std::string path;
  if (name[0] == '/') {
    path = name;
  } else {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || runtime[0] != '/') return errorchain::fail(kNoCompositor);
    path = std::string(runtime) + "/" + name;
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return errorchain::fail(kNoCompositor);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errorchain::fail(kNoCompositor);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return errorchain::fail(kNoCompositor);
  }
  wl_display* display = wl_display_connect_to_fd(fd);
  if (!display) {
    close(fd);
    return errorchain::fail(kLibraryFailed);
  }
  return display;
}

void registry_global(void* data, wl_registry*, uint32_t name, const char* interface,
                     uint32_t version) {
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

void registry_global_remove(void*, wl_registry*, uint32_t) {}

const wl_registry_listener kRegistryListener = {registry_global, registry_global_remove};

}  // namespace

WaylandSession::WaylandSession(WaylandSession&& other) noexcept
    : display_(other.display_),
      registry_(other.registry_),
      globals_(std::move(other.globals_)),
      queues_(std::move(other.queues_)) {
  other.display_ = nullptr;
  other.registry_ = nullptr;
  other.queues_.clear();
}

WaylandSession::~WaylandSession() {
  if (!display_) return;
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
  void* proxy = wl_registry_bind(wrapper, global.name, interface, std::min(global.version, cap));
  wl_proxy_wrapper_destroy(wrapper);
  return proxy;
}

ErrorChain WaylandSession::dispatch_error() const {
  int err = wl_display_get_error(display_);
  std::string inner;
  if (err == EPROTO) {
    const wl_interface* iface = nullptr;
    uint32_t id = 0;
    uint32_t code = wl_display_get_protocol_error(display_, &iface, &id);
    inner = "Protocol error " + std::to_string(code) + " on object " +
            (iface ? iface->name : "[unknown]") + "@" + std::to_string(id);
    // The library logged "<iface>@<id>: error <code>: <message>\n".
    std::string marker = "error " + std::to_string(code) + ": ";
    size_t at = g_last_library_log.find(marker);
    if (at != std::string::npos) {
      std::string message = g_last_library_log.substr(at + marker.size());
      while (!message.empty() && message.back() == '\n') message.pop_back();
      if (!message.empty()) inner += ": " + message;
    }
  } else {
    inner = "Io error: " + errorchain::os_error_text(err ? err : EIO);
  }
  return ErrorChain("Backend error: " + inner + ": " + inner);
}

Result<void> WaylandSession::roundtrip(wl_event_queue* queue) const {
  if (wl_display_roundtrip_queue(display_, queue) < 0) return std::unexpected(dispatch_error());
  return {};
}

void WaylandSession::flush() const { wl_display_flush(display_); }

Result<WaylandSession> connect_wayland() {
  auto display = connect_from_environment();
  if (!display) return std::unexpected(std::move(display.error()).context(kConnectContext));

  wl_event_queue* startup = wl_display_create_queue(*display);
  auto* wrapper = static_cast<wl_display*>(wl_proxy_create_wrapper(*display));
  wl_proxy_set_queue(reinterpret_cast<wl_proxy*>(wrapper), startup);
  wl_registry* registry = wl_display_get_registry(wrapper);
  wl_proxy_wrapper_destroy(wrapper);

  Globals globals;
  wl_registry_add_listener(registry, &kRegistryListener, &globals);
  WaylandSession session(*display, registry, Globals{});
  session.queues_.push_back(startup);
  if (wl_display_roundtrip_queue(*display, startup) < 0)
    return std::unexpected(session.dispatch_error().context("failed the initial registry roundtrip"));
  // Later registry events are never dispatched: the snapshot is all an operation sees.
  session.globals_ = std::move(globals);
  return session;
}

std::string detect_compositor() {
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
  report.wayland_display = display && valid_utf8(display) ? display : "<unset>";
  report.compositor = detect_compositor();
  report.globals.virtual_pointer = version(g.virtual_pointer);
  report.globals.virtual_keyboard = version(g.virtual_keyboard);
  report.globals.screencopy = version(g.screencopy);
  report.globals.foreign_toplevel_wlr = version(g.foreign_toplevel_wlr);
  report.globals.foreign_toplevel_ext = version(g.foreign_toplevel_ext);
  report.globals.xdg_output = version(g.xdg_output);
  report.globals.wl_output_count = g.outputs.size();
  report.globals.wl_seat = version(g.wl_seat);
  report.globals.wl_shm = version(g.wl_shm);
  return report;
}

}  // namespace paneweld
