/*
 * Gathers what the compositor reports about each monitor and turns it into screen records.
 * enumerate_outputs binds every advertised wl_output on a private queue, plus an xdg-output for
 * each when the manager is advertised. Their listeners write into a local ScreensState, and two
 * roundtrips fill each entry's OutputInfo. wl_output events find their entry by output pointer,
 * and xdg-output events find it by the index held in an XdgOutputRef. select_display and
 * list_screens pick the primary output, and screen_info_from_output derives size and scale,
 * preferring logical sizes over mode sizes.
 */
#include "screens.h"

#include <algorithm>

#include <wayland-client.h>

#include "unicode.h"
#include "xdg-output-unstable-v1-client-protocol.h"

namespace paneweld {

namespace {

// Shared by select_display and list_screens, so both report an empty enumeration with the same
// message.
constexpr const char* kNoOutputs = "no wl_output advertised by the compositor";

struct ScreensState;

// xdg-output events find their entry by index; the object's user data carries it.
struct XdgOutputRef {
  // Points back at the state so the index can be checked against entries on every event.
  ScreensState* state;
  size_t index;
};

struct ScreensState {
  std::vector<OutputEntry> entries;
  std::vector<XdgOutputRef> xdg_refs;  // sized before any listener points into it
};

// Linear search by pointer. An output that is not in the list gives null, and its event is
// ignored.
OutputInfo* entry_for(void* data, wl_output* output) {
  auto* state = static_cast<ScreensState*>(data);
  for (OutputEntry& entry : state->entries)
    if (entry.output == output) return &entry.info;
  return nullptr;
}

// The index is checked before use, so a reference past the end of entries yields null rather than
// an entry.
OutputInfo* entry_for(void* data) {
  auto* ref = static_cast<XdgOutputRef*>(data);
  if (ref->index >= ref->state->entries.size()) return nullptr;
  return &ref->state->entries[ref->index].info;
}

// kOutputListener below: one function per wl_output event.
// Only the transform counts; a value the protocol does not define is ignored.
void output_geometry(void* data, wl_output* output, int32_t, int32_t, int32_t, int32_t, int32_t,
                     const char*, const char*, int32_t transform) {
  OutputInfo* info = entry_for(data, output);
  if (auto known = output_transform(transform); info && known) info->transform = *known;
}

void output_mode(void* data, wl_output* output, uint32_t flags, int32_t width, int32_t height,
                 int32_t refresh) {
  constexpr uint32_t kKnownFlags = WL_OUTPUT_MODE_CURRENT | WL_OUTPUT_MODE_PREFERRED;
  // Only a mode marked current is kept, and any flag bit other than current or preferred makes the
  // whole event ignored. For example, CURRENT|PREFERRED is kept but PREFERRED alone is not. A
  // later current mode overwrites an earlier one.
  if ((flags & ~kKnownFlags) != 0 || !(flags & WL_OUTPUT_MODE_CURRENT)) return;
  OutputInfo* info = entry_for(data, output);
  if (!info) return;
  info->mode_width = width;
  info->mode_height = height;
  // Negative rates become 0, which keeps the later cast to uint32_t from wrapping.
  info->refresh_mhz = std::max(refresh, 0);
}

void output_done(void*, wl_output*) {}

void output_scale(void* data, wl_output* output, int32_t factor) {
  // Stored as sent, including zero or negative values; screen_info_from_output raises it to at
  // least 1.
  if (OutputInfo* info = entry_for(data, output)) info->scale = factor;
}

void output_name(void* data, wl_output* output, const char* name) {
  // Overwrites unconditionally, while xdg_name only fills a name that is still empty.
  if (OutputInfo* info = entry_for(data, output)) info->name = compositor_text(name);
}

// Descriptions, like make and model, reach no record or message, so none is kept.
void output_description(void*, wl_output*, const char*) {}

// A positional initializer: the functions must stay in the order of the listener struct's members.
const wl_output_listener kOutputListener = {output_geometry, output_mode, output_done,
                                            output_scale,    output_name, output_description};

// kXdgOutputListener below: one function per zxdg_output_v1 event.
void xdg_logical_position(void* data, zxdg_output_v1*, int32_t x, int32_t y) {
  if (OutputInfo* info = entry_for(data)) {
    info->logical_x = x;
    info->logical_y = y;
  }
}

void xdg_logical_size(void* data, zxdg_output_v1*, int32_t width, int32_t height) {
  if (OutputInfo* info = entry_for(data)) {
    info->logical_width = width;
    info->logical_height = height;
  }
}

void xdg_done(void*, zxdg_output_v1*) {}

// A wl_output name wins whichever arrives first.
void xdg_name(void* data, zxdg_output_v1*, const char* name) {
  OutputInfo* info = entry_for(data);
  if (info && !info->name) info->name = compositor_text(name);
}

void xdg_description(void*, zxdg_output_v1*, const char*) {}

// Also positional, in the order of the xdg-output listener's members.
const zxdg_output_v1_listener kXdgOutputListener = {xdg_logical_position, xdg_logical_size,
                                                    xdg_done, xdg_name, xdg_description};

}  // namespace

Result<std::vector<OutputEntry>> enumerate_outputs(WaylandSession& session) {
  const Globals& globals = session.globals();
  wl_event_queue* queue = session.new_queue();
  ScreensState state;
  state.entries.reserve(globals.outputs.size());
  // Reserving xdg_refs for every output means the push_back calls below never reallocate, so each
  // &xdg_refs.back() handed to a listener stays valid.
  state.xdg_refs.reserve(globals.outputs.size());

  for (const AdvertisedGlobal& advertised : globals.outputs) {
    auto* output = static_cast<wl_output*>(
        session.bind(advertised, &wl_output_interface, WL_OUTPUT_MAX_VERSION, queue));
    // The listener data is the address of the local state, so every event must be dispatched
    // before this function returns.
    wl_output_add_listener(output, &kOutputListener, &state);
    OutputEntry entry;
    entry.output = output;
    entry.info.global_name = advertised.name;
    state.entries.push_back(std::move(entry));
  }

  // Without the manager no xdg events arrive and the logical fields stay empty. Sizing then falls
  // back to the mode, and primary selection falls back to index 0.
  if (globals.xdg_output) {
    auto* manager = static_cast<zxdg_output_manager_v1*>(
        session.bind(*globals.xdg_output, &zxdg_output_manager_v1_interface,
                     XDG_OUTPUT_MANAGER_MAX_VERSION, queue));
    for (size_t i = 0; i < state.entries.size(); ++i) {
      state.xdg_refs.push_back(XdgOutputRef{&state, i});
      zxdg_output_v1* xdg = zxdg_output_manager_v1_get_xdg_output(manager, state.entries[i].output);
      zxdg_output_v1_add_listener(xdg, &kXdgOutputListener, &state.xdg_refs.back());
    }
  }

  // Either roundtrip failing returns at once with its own context; no entries are returned.
  if (auto done = session.roundtrip(queue); !done)
    return std::unexpected(
        std::move(done.error()).context("failed the output-enumeration roundtrip"));
  if (auto done = session.roundtrip(queue); !done)
    return std::unexpected(std::move(done.error()).context("failed the xdg-output roundtrip"));
  // The queue is never dispatched again, so nothing later reaches `state`.
  return std::move(state.entries);
}

// Unset logical coordinates never compare equal to 0. Example: outputs at (1920, 0) and (0, 0)
// give index 1, and with no xdg-output data at all the result is 0.
size_t primary_output_index(const std::vector<OutputEntry>& entries) {
  for (size_t i = 0; i < entries.size(); ++i) {
    const OutputInfo& info = entries[i].info;
    if (info.logical_x == 0 && info.logical_y == 0) return i;
  }
  return 0;
}

Result<OutputEntry> select_display(const std::vector<OutputEntry>& entries,
                                   const std::optional<std::string>& display) {
  if (entries.empty()) return errorchain::fail(kNoOutputs);
  if (!display) return entries[primary_output_index(entries)];
  for (const OutputEntry& entry : entries)
    if (entry.info.name == *display) return entry;
  return errorchain::fail("display `" + *display + "` not found");
}

ScreenInfo screen_info_from_output(const OutputInfo& output, bool is_primary) {
  ScreenInfo screen;
  // Example: an unnamed output with global name 42 gets the id and name "output-42".
  screen.id = output.name ? *output.name : "output-" + std::to_string(output.global_name);
  screen.name = screen.id;
  // At least 1, so the divisions below never divide by zero.
  int32_t scale = std::max(output.scale, 1);
  // The mode as the display shows it: a quarter turn swaps its sides.
  const bool turned = swaps_axes(output.transform);
  // Example: a 3840x2160 mode with Rotate90 becomes 2160 wide and 3840 high.
  const std::optional<int32_t> mode_width = turned ? output.mode_height : output.mode_width;
  const std::optional<int32_t> mode_height = turned ? output.mode_width : output.mode_height;
  screen.geometry.x = output.logical_x.value_or(0);
  screen.geometry.y = output.logical_y.value_or(0);
  // A logical size is taken as is when both sides are known. Otherwise the turned mode is divided
  // by the integer scale: 2160x3840 at scale 2 gives 1080x1920, and with no mode known the size is
  // 0x0.
  if (output.logical_width && output.logical_height) {
    screen.geometry.width = *output.logical_width;
    screen.geometry.height = *output.logical_height;
  } else {
    screen.geometry.width = mode_width.value_or(0) / scale;
    screen.geometry.height = mode_height.value_or(0) / scale;
  }
  // Mode width over logical width when both exist, so 2560 / 1707 gives about 1.4997, a fractional
  // scale the integer factor cannot express; otherwise the clamped integer factor is used.
  if (mode_width && output.logical_width && *output.logical_width > 0)
    screen.scale = static_cast<double>(*mode_width) / *output.logical_width;
  else
    screen.scale = static_cast<double>(scale);
  if (output.refresh_mhz) screen.refresh_millihz = static_cast<uint32_t>(*output.refresh_mhz);
  screen.is_primary = is_primary;
  // Both flags come from the same argument, so the primary output is also the one reported as
  // active.
  screen.is_active = is_primary;
  return screen;
}

Result<std::vector<ScreenInfo>> list_screens(WaylandSession& session) {
  auto entries = enumerate_outputs(session);
  if (!entries) return std::unexpected(std::move(entries.error()));
  // Checked before primary_output_index, which requires a non-empty list.
  if (entries->empty()) return errorchain::fail(kNoOutputs);
  size_t primary = primary_output_index(*entries);
  std::vector<ScreenInfo> screens;
  screens.reserve(entries->size());
  for (size_t i = 0; i < entries->size(); ++i)
    screens.push_back(screen_info_from_output((*entries)[i].info, i == primary));
  return screens;
}

}  // namespace paneweld
