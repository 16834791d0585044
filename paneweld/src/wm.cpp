/*
 * Converts the compositor's toplevel windows into WindowInfo and AppInfo records, and activates a
 * window by its id. list_windows and frontmost_app fetch one snapshot through list_toplevels and
 * pass it to the converters. The converters need no connection, so they can be tested on plain
 * vectors. activate_window works on a private event queue: it watches toplevels, collects them
 * with up to two roundtrips and detaches the watcher. It then sends an activate request for the
 * matching handle with the bound seat, and waits one more roundtrip before reporting.
 */
#include "wm.h"

#include <algorithm>

#include <wayland-client.h>

#include "unicode.h"
#include "wlr-foreign-toplevel-management-unstable-v1-client-protocol.h"

namespace paneweld {

namespace {

constexpr const char* kActivateNeedsWlr =
    "activate-window requires zwlr_foreign_toplevel_management (not advertised)";
constexpr const char* kNoSeat = "compositor does not advertise wl_seat";

// An app_id counts only when it says something; the untrimmed text is what is reported.
std::optional<std::string> meaningful(const std::optional<std::string>& text) {
  // Empty or blank text gives nullopt, so "  " counts as no app_id; any other text is returned as
  // it was, spaces included.
  if (!text || is_blank(*text)) return std::nullopt;
  return text;
}

// Trims the text, then strips every trailing .desktop, so " org.ex.desktop.desktop " becomes
// "org.ex".
std::string bundle_id_from(std::string_view candidate) {
  std::string_view id = trim_whitespace(candidate);
  while (id.ends_with(DESKTOP_SUFFIX)) id.remove_suffix(DESKTOP_SUFFIX.size());
  return std::string(id);
}

}  // namespace

WindowInfo window_info_from_toplevel(const ToplevelWindow& toplevel) {
  WindowInfo info;
  info.id = toplevel.id;
  info.title = toplevel.title.value_or("");
  info.desktop_file_name = meaningful(toplevel.app_id);
  // Both fields carry the same value, and both are absent when app_id is blank.
  info.resource_class = info.desktop_file_name;
  info.is_dock = false;
  info.is_desktop = false;
  info.is_visible = !toplevel.minimized;
  info.is_minimized = toplevel.minimized;
  info.is_normal_window = true;
  info.is_dialog = false;
  info.transient = false;
  info.stacking_order = toplevel.index;
  info.is_active = toplevel.activated;
  info.exclude_from_capture = false;
  info.keep_above = false;
  return info;
}

std::vector<WindowInfo> collect_window_infos(const std::vector<ToplevelWindow>& toplevels) {
  std::vector<WindowInfo> infos;
  infos.reserve(toplevels.size());
  for (const ToplevelWindow& t : toplevels) infos.push_back(window_info_from_toplevel(t));
  return infos;
}

std::optional<AppInfo> app_info_of_frontmost(const std::vector<ToplevelWindow>& toplevels) {
  if (toplevels.empty()) return std::nullopt;
  auto active = std::ranges::find_if(toplevels, &ToplevelWindow::activated);
  const ToplevelWindow& front = active != toplevels.end() ? *active : toplevels.front();

  std::optional<std::string> candidate = meaningful(front.app_id);
  // The fallback id also goes through bundle_id_from below, so a trailing .desktop on it is
  // stripped too.
  if (!candidate && !is_blank(front.id)) candidate = front.id;
  if (!candidate) return std::nullopt;

  AppInfo app;
  app.bundle_id = bundle_id_from(*candidate);
  // A blank title takes the bundle id as the display name.
  app.display_name = meaningful(front.title).value_or(app.bundle_id);
  return app;
}

Result<std::vector<WindowInfo>> list_windows(WaylandSession& session) {
  auto toplevels = list_toplevels(session);
  if (!toplevels) return std::unexpected(std::move(toplevels.error()));
  return collect_window_infos(*toplevels);
}

Result<std::optional<AppInfo>> frontmost_app(WaylandSession& session) {
  auto toplevels = list_toplevels(session);
  if (!toplevels) return std::unexpected(std::move(toplevels.error()));
  return app_info_of_frontmost(*toplevels);
}

Result<JsonValue> activate_window(WaylandSession& session, const std::string& window) {
  const Globals& globals = session.globals();
  // This is checked before any queue or binding is made, so a compositor without wlr management is
  // left untouched.
  if (!globals.foreign_toplevel_wlr) return errorchain::fail(kActivateNeedsWlr);
  wl_event_queue* queue = session.new_queue();
  WlrToplevelState state;
  auto* manager = watch_wlr_toplevels(session, queue, state);
  if (!globals.wl_seat) {
    // state is a local that the watcher was given, so the watcher is detached on this early return
    // as well.
    detach_wlr_toplevels(manager, state);
    return errorchain::fail(kNoSeat);
  }
  // Its events are of no interest; without a listener the library drops them.
  auto* seat = static_cast<wl_seat*>(
      session.bind(*globals.wl_seat, &wl_seat_interface, WL_SEAT_MAX_VERSION, queue));

  auto listed = session.roundtrip(queue);
  // The second roundtrip runs only when the first succeeded; either error ends up in listed.
  if (listed) listed = session.roundtrip(queue);
  // The watcher is detached whatever the outcome; the collected windows and handles stay in state
  // for the lookup below.
  detach_wlr_toplevels(manager, state);
  if (!listed) return std::unexpected(std::move(listed.error()));

  // Closed entries have an empty id, so they never match; the first match wins.
  zwlr_foreign_toplevel_handle_v1* target = nullptr;
  // windows and handles are read in step by index, so handles[i] is the handle of windows[i].
  for (size_t i = 0; i < state.windows.size() && !target; ++i)
    if (!state.windows[i].id.empty() && state.windows[i].id == window) target = state.handles[i];
  if (!target) return errorchain::fail("window `" + window + "` not found");

  zwlr_foreign_toplevel_handle_v1_activate(target, seat);
  // The final roundtrip flushes the activate request and surfaces a connection error before
  // success is reported.
  if (auto done = session.roundtrip(queue); !done) return std::unexpected(std::move(done.error()));

  json::Object result;
  result["activated"] = window;
  return JsonValue(std::move(result));
}

}  // namespace paneweld
