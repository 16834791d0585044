/*
 * Lists open application windows through whichever foreign-toplevel protocol the compositor
 * offers, wlr first and then ext. The manager or list is bound on a fresh queue with a
 * ToplevelState as its user data. Each announced handle gets a listener pointing at the same
 * state, plus an entry found or added by its protocol id. Later title, app id, state and
 * identifier events update that entry, while closed empties its id. collect runs two roundtrips,
 * clears the user data of the list and every handle, removes entries with an empty id and returns
 * the rest.
 */
#include "toplevels.h"

#include <algorithm>

#include <wayland-client.h>

#include "ext-foreign-toplevel-list-v1-client-protocol.h"
#include "unicode.h"
#include "wlr-foreign-toplevel-management-unstable-v1-client-protocol.h"

namespace paneweld {

namespace {

// Returned when neither toplevel global is advertised.
constexpr const char* kNoToplevelProtocol =
    "compositor advertises no foreign-toplevel protocol (wlr or ext)";

// The object id the connection assigned to the proxy; two live proxies never share one, so it
// serves as the key for entries.
uint32_t protocol_id(void* proxy) {
  return wl_proxy_get_id(static_cast<wl_proxy*>(proxy));
}

// A listing's state is reached through the proxy's user data; null once the listing is
// over, so that an event dispatched later is dropped.
template <class Handle>
ToplevelState<Handle>* state_of(void* data) {
  return static_cast<ToplevelState<Handle>*>(data);
}

// wlr handle events.

ToplevelWindow* wlr_entry(void* data, zwlr_foreign_toplevel_handle_v1* handle) {
  // Every handle event passes through here, so an event for a handle not yet seen still creates
  // its entry.
  auto* state = state_of<zwlr_foreign_toplevel_handle_v1>(data);
  if (!state) return nullptr;
  return &state->windows[find_or_insert_wlr_toplevel(*state, handle)];
}

void wlr_title(void* data, zwlr_foreign_toplevel_handle_v1* handle, const char* title) {
  if (auto* w = wlr_entry(data, handle)) w->title = compositor_text(title);
}
void wlr_app_id(void* data, zwlr_foreign_toplevel_handle_v1* handle, const char* app_id) {
  if (auto* w = wlr_entry(data, handle)) w->app_id = compositor_text(app_id);
}
void wlr_output_change(void* data, zwlr_foreign_toplevel_handle_v1* handle, wl_output*) {
  // Output changes carry nothing that is kept; the call only makes sure the handle has an entry,
  // as wlr_done and wlr_parent do.
  wlr_entry(data, handle);
}
void wlr_state(void* data, zwlr_foreign_toplevel_handle_v1* handle, wl_array* states) {
  auto* w = wlr_entry(data, handle);
  if (!w) return;
  std::span<const uint32_t> values;
  // states->size counts bytes and each state is a uint32_t, so 8 bytes give two values. A missing
  // array leaves the span empty, which clears both flags.
  if (states && states->data)
    values = {static_cast<const uint32_t*>(states->data), states->size / sizeof(uint32_t)};
  apply_toplevel_state(*w, values);
}
void wlr_done(void* data, zwlr_foreign_toplevel_handle_v1* handle) {
  wlr_entry(data, handle);
}
void wlr_closed(void* data, zwlr_foreign_toplevel_handle_v1* handle) {
  // An empty id marks the entry for drop_closed_toplevels; the entry itself stays in place until
  // then.
  if (auto* w = wlr_entry(data, handle)) w->id.clear();
}
void wlr_parent(void* data, zwlr_foreign_toplevel_handle_v1* handle,
                zwlr_foreign_toplevel_handle_v1*) {
  wlr_entry(data, handle);
}

// Designated initializers must follow the order in which the listener struct declares its members.
const zwlr_foreign_toplevel_handle_v1_listener handle_wlr_toplevel_handle_event = {
    .title = wlr_title,
    .app_id = wlr_app_id,
    .output_enter = wlr_output_change,
    .output_leave = wlr_output_change,
    .state = wlr_state,
    .done = wlr_done,
    .closed = wlr_closed,
    .parent = wlr_parent,
};

// wlr manager events.

void wlr_toplevel(void* data, zwlr_foreign_toplevel_manager_v1*,
                  zwlr_foreign_toplevel_handle_v1* handle) {
  auto* state = state_of<zwlr_foreign_toplevel_handle_v1>(data);
  if (!state || !handle) return;
  // The library created the handle on the manager's queue; its events follow this one.
  zwlr_foreign_toplevel_handle_v1_add_listener(handle, &handle_wlr_toplevel_handle_event, state);
  // Inserting at announcement means a window that sends no further event is still listed.
  find_or_insert_wlr_toplevel(*state, handle);
}
void wlr_finished(void*, zwlr_foreign_toplevel_manager_v1*) {}

const zwlr_foreign_toplevel_manager_v1_listener handle_wlr_toplevel_manager_event = {
    .toplevel = wlr_toplevel,
    .finished = wlr_finished,
};

// ext handle events.

ToplevelWindow* ext_entry(void* data, ext_foreign_toplevel_handle_v1* handle) {
  auto* state = state_of<ext_foreign_toplevel_handle_v1>(data);
  if (!state) return nullptr;
  return &state->windows[find_or_insert_ext_toplevel(*state, handle)];
}

void ext_closed(void* data, ext_foreign_toplevel_handle_v1* handle) {
  if (auto* w = ext_entry(data, handle)) w->id.clear();
}
void ext_done(void* data, ext_foreign_toplevel_handle_v1* handle) {
  ext_entry(data, handle);
}
void ext_title(void* data, ext_foreign_toplevel_handle_v1* handle, const char* title) {
  if (auto* w = ext_entry(data, handle)) w->title = compositor_text(title);
}
void ext_app_id(void* data, ext_foreign_toplevel_handle_v1* handle, const char* app_id) {
  if (auto* w = ext_entry(data, handle)) w->app_id = compositor_text(app_id);
}
void ext_identifier(void* data, ext_foreign_toplevel_handle_v1* handle, const char* identifier) {
  auto* w = ext_entry(data, handle);
  // Only a non-empty identifier replaces the entry's id, so an empty one cannot make a live window
  // look closed to drop_closed_toplevels.
  if (w && identifier && identifier[0] != '\0') w->id = compositor_text(identifier);
}

const ext_foreign_toplevel_handle_v1_listener handle_ext_toplevel_handle_event = {
    .closed = ext_closed,
    .done = ext_done,
    .title = ext_title,
    .app_id = ext_app_id,
    .identifier = ext_identifier,
};

// ext list events.

void ext_toplevel(void* data, ext_foreign_toplevel_list_v1*,
                  ext_foreign_toplevel_handle_v1* handle) {
  auto* state = state_of<ext_foreign_toplevel_handle_v1>(data);
  if (!state || !handle) return;
  ext_foreign_toplevel_handle_v1_add_listener(handle, &handle_ext_toplevel_handle_event, state);
  find_or_insert_ext_toplevel(*state, handle);
}
void ext_finished(void*, ext_foreign_toplevel_list_v1*) {}

const ext_foreign_toplevel_list_v1_listener handle_ext_toplevel_list_event = {
    .toplevel = ext_toplevel,
    .finished = ext_finished,
};

template <class Handle>
void detach(void* list, ToplevelState<Handle>& state) {
  // With the list's and every handle's user data cleared, state_of returns null, so any event
  // dispatched after the listing is dropped instead of reaching a state that no longer exists.
  wl_proxy_set_user_data(static_cast<wl_proxy*>(list), nullptr);
  for (Handle* handle : state.handles)
    wl_proxy_set_user_data(reinterpret_cast<wl_proxy*>(handle), nullptr);
}

// Two roundtrips: the first brings the toplevel announcements, the second what their
// handles send right after.
template <class Handle>
Result<std::vector<ToplevelWindow>> collect(WaylandSession& session, wl_event_queue* queue,
                                            void* list, ToplevelState<Handle>& state) {
  auto first = session.roundtrip(queue);
  // When the first roundtrip fails, second takes its error and the second roundtrip is not run.
  auto second = first ? session.roundtrip(queue) : first;
  // Runs on success and failure alike, before the state's owner returns.
  detach(list, state);
  if (!second) return std::unexpected(std::move(second.error()));
  // Closed windows are removed only now, after all events are in, so a handle closed during the
  // roundtrips is not listed.
  drop_closed_toplevels(state.windows);
  return std::move(state.windows);
}

}  // namespace

// Both protocols key their entries by the proxy's object id.
size_t find_or_insert_wlr_toplevel(WlrToplevelState& state,
                                   zwlr_foreign_toplevel_handle_v1* handle) {
  return find_or_insert_toplevel(state, handle, protocol_id(handle));
}

size_t find_or_insert_ext_toplevel(ExtToplevelState& state,
                                   ext_foreign_toplevel_handle_v1* handle) {
  return find_or_insert_toplevel(state, handle, protocol_id(handle));
}

void apply_toplevel_state(ToplevelWindow& window, std::span<const uint32_t> states) {
  // Only activated and minimized are read, and other values are ignored. A state event that lacks
  // one of the two clears that flag.
  auto holds = [&](uint32_t v) { return std::ranges::find(states, v) != states.end(); };
  window.activated = holds(TOPLEVEL_STATE_ACTIVATED);
  window.minimized = holds(TOPLEVEL_STATE_MINIMIZED);
}

void drop_closed_toplevels(std::vector<ToplevelWindow>& windows) {
  // Removes every entry whose id is empty, in place, keeping the rest in order.
  std::erase_if(windows, [](const ToplevelWindow& w) { return w.id.empty(); });
}

zwlr_foreign_toplevel_manager_v1* watch_wlr_toplevels(const WaylandSession& session,
                                                      wl_event_queue* queue,
                                                      WlrToplevelState& state) {
  // Dereferences globals().foreign_toplevel_wlr, so callers must first check that it is
  // advertised.
  auto* manager = static_cast<zwlr_foreign_toplevel_manager_v1*>(session.bind(
      *session.globals().foreign_toplevel_wlr, &zwlr_foreign_toplevel_manager_v1_interface,
      FOREIGN_TOPLEVEL_MANAGER_MAX_VERSION, queue));
  zwlr_foreign_toplevel_manager_v1_add_listener(manager, &handle_wlr_toplevel_manager_event,
                                                &state);
  // Events reach state only while queue is dispatched, so state must outlive that dispatching
  // until detach_wlr_toplevels is called.
  return manager;
}

void detach_wlr_toplevels(zwlr_foreign_toplevel_manager_v1* manager, WlrToplevelState& state) {
  detach(manager, state);
}

Result<std::vector<ToplevelWindow>> list_toplevels(WaylandSession& session) {
  const Globals& globals = session.globals();
  // wlr takes precedence; ext is used only when wlr is not advertised.
  if (globals.foreign_toplevel_wlr) {
    wl_event_queue* queue = session.new_queue();
    WlrToplevelState state;
    auto* manager = watch_wlr_toplevels(session, queue, state);
    // state lives only in this block, and collect detaches it before returning.
    return collect(session, queue, manager, state);
  }
  if (globals.foreign_toplevel_ext) {
    wl_event_queue* queue = session.new_queue();
    ExtToplevelState state;
    auto* list = static_cast<ext_foreign_toplevel_list_v1*>(
        session.bind(*globals.foreign_toplevel_ext, &ext_foreign_toplevel_list_v1_interface,
                     FOREIGN_TOPLEVEL_LIST_MAX_VERSION, queue));
    ext_foreign_toplevel_list_v1_add_listener(list, &handle_ext_toplevel_list_event, &state);
    return collect(session, queue, list, state);
  }
  return errorchain::fail(kNoToplevelProtocol);
}

}  // namespace paneweld
