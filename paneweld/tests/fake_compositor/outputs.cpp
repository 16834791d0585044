// wl_output and zxdg_output_manager_v1.
//
//   output [version=4] [name=DP-1] [mode=WxH@MHZ[:FLAGS]]... [scale=N] [transform=N]
//          [make="..."] [model="..."] [description="..."]
//          [logical=X,Y,W,H] [xdg-name="..."] [xdg-description="..."] [order=xdg-first]
//          [frame=WxH] [bad-event=OPCODE[:WORDS]]
//   xdg-output [version=3]
//
// A mode's FLAGS default to 1 (current). transform= is sent in the geometry event as
// given (default 0, normal). Events follow the bound version. With order=xdg-first the
// wl_output events wait until the client asks for the xdg-output, so the xdg-output events
// arrive first. frame= is the size screencopy offers (default: the first current mode, as
// a compositor draws it before the transform).
#include <cstdio>
#include <deque>
#include <optional>

#include "compositor.h"
#include "wayland-server-protocol.h"
#include "xdg-output-unstable-v1-server-protocol.h"

namespace fake {

// One mode from "WxH@MHZ[:FLAGS]"; bit 1 of flags marks the current mode, which add_output uses
// for the default frame size.
struct Mode {
  int32_t width, height, refresh;
  uint32_t flags;
};

// One scenario output, shared as user data by its global, every wl_output bound from it and every
// xdg-output made for those; the 1920x1080 frame stays only when no mode is current and no frame=
// is given.
struct OutputSpec {
  uint32_t version = 4;
  std::optional<std::string> name;
  std::vector<Mode> modes;
  std::optional<int32_t> scale;
  int32_t transform = WL_OUTPUT_TRANSFORM_NORMAL;
  std::string make = "fake", model = "fake";
  std::optional<std::string> description;
  std::optional<std::vector<int64_t>> logical;
  std::optional<std::string> xdg_name;
  std::optional<std::string> xdg_description;
  bool xdg_first = false;
  uint32_t frame_width = 1920, frame_height = 1080;
  std::optional<std::string> bad_event;
};

namespace {

// emplace_back on a deque never moves existing elements, so the spec pointers handed to globals
// and resources stay valid as more outputs are added.
std::deque<OutputSpec> g_outputs;  // stable addresses: globals point into it

// Geometry goes first with position and physical size zero and subpixel unknown, then every mode
// in scenario order; scale, name, description and done go out only when the bound version has
// them.
void send_output_events(wl_resource* r) {
  auto* spec = static_cast<OutputSpec*>(wl_resource_get_user_data(r));
  int version = wl_resource_get_version(r);
  wl_output_send_geometry(r, 0, 0, 0, 0, WL_OUTPUT_SUBPIXEL_UNKNOWN, spec->make.c_str(),
                          spec->model.c_str(), spec->transform);
  for (const Mode& m : spec->modes) wl_output_send_mode(r, m.flags, m.width, m.height, m.refresh);
  if (spec->scale && version >= WL_OUTPUT_SCALE_SINCE_VERSION)
    wl_output_send_scale(r, *spec->scale);
  if (spec->name && version >= WL_OUTPUT_NAME_SINCE_VERSION)
    wl_output_send_name(r, spec->name->c_str());
  if (spec->description && version >= WL_OUTPUT_DESCRIPTION_SINCE_VERSION)
    wl_output_send_description(r, spec->description->c_str());
  if (version >= WL_OUTPUT_DONE_SINCE_VERSION) wl_output_send_done(r);
}

void output_release(wl_client*, wl_resource* r) {
  wl_resource_destroy(r);
}
const struct wl_output_interface kOutputImpl = {output_release};

void bind_output(wl_client* client, void* data, uint32_t version, uint32_t id) {
  auto* spec = static_cast<OutputSpec*>(data);
  wl_resource* r = wl_resource_create(client, &wl_output_interface, static_cast<int>(version), id);
  wl_resource_set_implementation(r, &kOutputImpl, spec, nullptr);
  log_line("bind wl_output version %u", version);
  // With order=xdg-first nothing is sent yet: get_xdg_output sends these events after its own, so
  // the xdg-output events reach the client first.
  if (!spec->xdg_first) send_output_events(r);
  // send_raw_event flushes the client before writing, so the bad event lands after the events
  // queued above.
  if (spec->bad_event) send_bad_event(r, *spec->bad_event);
}

void xdg_output_destroy(wl_client*, wl_resource* r) {
  wl_resource_destroy(r);
}
const struct zxdg_output_v1_interface kXdgOutputImpl = {xdg_output_destroy};

void get_xdg_output(wl_client* client, wl_resource* manager, uint32_t id, wl_resource* output) {
  // The wl_output's user data is the spec set in bind_output.
  auto* spec = static_cast<OutputSpec*>(wl_resource_get_user_data(output));
  // The xdg-output takes the manager's bound version, not the wl_output's.
  int version = wl_resource_get_version(manager);
  wl_resource* r = wl_resource_create(client, &zxdg_output_v1_interface, version, id);
  wl_resource_set_implementation(r, &kXdgOutputImpl, spec, nullptr);
  // logical holds X,Y,W,H in that order, as given by logical=.
  if (spec->logical) {
    const auto& l = *spec->logical;
    zxdg_output_v1_send_logical_position(r, static_cast<int32_t>(l[0]), static_cast<int32_t>(l[1]));
    zxdg_output_v1_send_logical_size(r, static_cast<int32_t>(l[2]), static_cast<int32_t>(l[3]));
  }
  if (spec->xdg_name && version >= ZXDG_OUTPUT_V1_NAME_SINCE_VERSION)
    zxdg_output_v1_send_name(r, spec->xdg_name->c_str());
  if (spec->xdg_description && version >= ZXDG_OUTPUT_V1_DESCRIPTION_SINCE_VERSION)
    zxdg_output_v1_send_description(r, spec->xdg_description->c_str());
  // done is sent only below version 3; from version 3 on, the wl_output done event ends the batch.
  if (version < 3) zxdg_output_v1_send_done(r);
  // Each get_xdg_output on an xdg-first output sends the wl_output events again, after the
  // xdg-output events above.
  if (spec->xdg_first) send_output_events(output);
}

void manager_destroy(wl_client*, wl_resource* r) {
  wl_resource_destroy(r);
}
const struct zxdg_output_manager_v1_interface kManagerImpl = {manager_destroy, get_xdg_output};

void bind_xdg_manager(wl_client* client, void*, uint32_t version, uint32_t id) {
  wl_resource* r =
      wl_resource_create(client, &zxdg_output_manager_v1_interface, static_cast<int>(version), id);
  wl_resource_set_implementation(r, &kManagerImpl, nullptr, nullptr);
}

// "1280x720" gives {1280, 720}; at() throws when the text holds fewer than two numbers.
std::pair<int64_t, int64_t> size_of(const std::string& text) {
  std::vector<int64_t> wh = numbers(text, 'x');
  return {wh.at(0), wh.at(1)};
}

}  // namespace

void add_output(Compositor& c, const Directive& d) {
  OutputSpec& spec = g_outputs.emplace_back();
  spec.version = static_cast<uint32_t>(d.get_int("version", 4));
  spec.name = d.get("name");
  for (const std::string& m : d.all("mode")) {
    // WxH@MHZ[:FLAGS]
    size_t at = m.find('@'), colon = m.find(':');
    auto [w, h] = size_of(m.substr(0, at));
    int64_t refresh = number(m.substr(at + 1, colon == std::string::npos ? colon : colon - at - 1));
    uint32_t flags =
        colon == std::string::npos ? 1 : static_cast<uint32_t>(number(m.substr(colon + 1)));
    spec.modes.push_back(
        {static_cast<int32_t>(w), static_cast<int32_t>(h), static_cast<int32_t>(refresh), flags});
  }
  if (auto s = d.get("scale")) spec.scale = static_cast<int32_t>(number(*s));
  spec.transform = static_cast<int32_t>(d.get_int("transform", WL_OUTPUT_TRANSFORM_NORMAL));
  spec.make = d.get_or("make", "fake");
  spec.model = d.get_or("model", "fake");
  spec.description = d.get("description");
  spec.xdg_description = d.get("xdg-description");
  if (auto l = d.get("logical")) spec.logical = numbers(*l);
  spec.xdg_name = d.get("xdg-name");
  spec.xdg_first = d.get_or("order", "") == "xdg-first";
  spec.bad_event = d.get("bad-event");
  // The frame size comes from the first mode with the current bit; frame= below overrides it.
  for (const Mode& m : spec.modes)
    if (m.flags & 1) {
      spec.frame_width = static_cast<uint32_t>(m.width);
      spec.frame_height = static_cast<uint32_t>(m.height);
      break;
    }
  if (auto f = d.get("frame")) {
    auto [w, h] = size_of(*f);
    spec.frame_width = static_cast<uint32_t>(w);
    spec.frame_height = static_cast<uint32_t>(h);
  }
  // The spec's address is the global's data, which bind_output reads back.
  wl_global_create(c.display, &wl_output_interface, static_cast<int>(spec.version), &spec,
                   bind_output);
}

// The manager carries no data: each get_xdg_output reaches its spec through the wl_output passed
// with the request.
void add_xdg_output_manager(Compositor& c, const Directive& d) {
  wl_global_create(c.display, &zxdg_output_manager_v1_interface,
                   static_cast<int>(d.get_int("version", 3)), nullptr, bind_xdg_manager);
}

// wl_resource_instance_of checks both interface and implementation, so only wl_outputs bound here
// yield a spec; any other resource gives nullptr.
const OutputSpec* output_of(wl_resource* r) {
  if (!wl_resource_instance_of(r, &wl_output_interface, &kOutputImpl)) return nullptr;
  return static_cast<OutputSpec*>(wl_resource_get_user_data(r));
}

// The size screencopy offers, fixed in add_output from the current mode or frame=.
uint32_t output_frame_width(const OutputSpec& output) {
  return output.frame_width;
}
uint32_t output_frame_height(const OutputSpec& output) {
  return output.frame_height;
}

}  // namespace fake
