// The compositor's toplevels as one listing sees them, through the wlr foreign-toplevel
// manager or the ext toplevel list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "output.h"
#include "wayland.h"

struct zwlr_foreign_toplevel_manager_v1;
struct zwlr_foreign_toplevel_handle_v1;
struct ext_foreign_toplevel_handle_v1;

namespace paneweld {

inline constexpr uint32_t TOPLEVEL_STATE_MINIMIZED = 1;
inline constexpr uint32_t TOPLEVEL_STATE_ACTIVATED = 2;

struct ToplevelWindow {
  std::string id;  // empty once the toplevel is closed
  std::optional<std::string> app_id;
  std::optional<std::string> title;
  size_t index = 0;  // position in the listing when first seen
  bool activated = false;
  bool minimized = false;
};

// One listing: entries in the order first seen, and their handles at the same index.
// Entries are never removed while events arrive, so indexes stay valid.
template <class Handle>
struct ToplevelState {
  std::vector<ToplevelWindow> windows;
  std::vector<Handle*> handles;
};
using WlrToplevelState = ToplevelState<zwlr_foreign_toplevel_handle_v1>;
using ExtToplevelState = ToplevelState<ext_foreign_toplevel_handle_v1>;

// The index of `handle`'s entry, compared by identity; a new handle gets an entry named
// by `protocol_id` first.
template <class Handle>
size_t find_or_insert_toplevel(ToplevelState<Handle>& state, Handle* handle, uint32_t protocol_id) {
  for (size_t i = 0; i < state.handles.size(); ++i)
    if (state.handles[i] == handle) return i;
  ToplevelWindow window;
  window.id = std::to_string(protocol_id);
  window.index = state.windows.size();
  state.windows.push_back(std::move(window));
  state.handles.push_back(handle);
  return state.windows.size() - 1;
}

size_t find_or_insert_wlr_toplevel(WlrToplevelState& state,
                                   zwlr_foreign_toplevel_handle_v1* handle);
size_t find_or_insert_ext_toplevel(ExtToplevelState& state, ext_foreign_toplevel_handle_v1* handle);

// Each wlr state event stands alone: both flags come from this array only.
void apply_toplevel_state(ToplevelWindow& window, std::span<const uint32_t> states);

// Keeps the entries that are still open, in order.
void drop_closed_toplevels(std::vector<ToplevelWindow>& windows);

// Binds the wlr manager onto `queue` and feeds what it announces into `state`. The
// listeners point at `state`, so it must stay put while events are dispatched;
// `detach_wlr_toplevels` unhooks them before it goes away.
zwlr_foreign_toplevel_manager_v1* watch_wlr_toplevels(const WaylandSession& session,
                                                      wl_event_queue* queue,
                                                      WlrToplevelState& state);
void detach_wlr_toplevels(zwlr_foreign_toplevel_manager_v1* manager, WlrToplevelState& state);

// The open toplevels, through the wlr manager when advertised, else the ext list.
Result<std::vector<ToplevelWindow>> list_toplevels(WaylandSession& session);

}  // namespace paneweld
