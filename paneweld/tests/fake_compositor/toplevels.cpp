// zwlr_foreign_toplevel_manager_v1, ext_foreign_toplevel_list_v1 and the toplevels they
// announce.
//
//   toplevel-manager [version=3] [bad-event=OPCODE[:WORDS]]
//   toplevel-list [version=1]
//   toplevel [title="..."] [app-id="..."] [state=N,N,...] [identifier="..."] [closed=1]
//
// Each bound manager and list announces every toplevel, in scenario order, right after
// the bind. A toplevel's fields become events in the order written, keys may repeat, and
// done follows. state= (empty for an empty array) reaches only wlr handles, identifier=
// only ext handles. bad-event= is sent on the manager after its announcements. An
// activate request is logged as "activate TITLE seat=INTERFACE".
#include <string>
#include <vector>

#include "compositor.h"
#include "ext-foreign-toplevel-list-v1-server-protocol.h"
#include "wlr-foreign-toplevel-management-unstable-v1-server-protocol.h"

namespace fake {

namespace {

// Points into the scenario's directives in the order add_toplevel saw them; each bind reads the
// whole list.
std::vector<const Directive*> g_toplevels;  // the scenario outlives every global

std::vector<uint32_t> state_values(const std::string& text) {
  std::vector<uint32_t> out;
  // Empty text, from state= with no value, gives an empty state array.
  if (text.empty()) return out;
  for (int64_t v : numbers(text)) out.push_back(static_cast<uint32_t>(v));
  return out;
}

// wlr handles: every request but activate is accepted and ignored.

const Directive* toplevel_of(wl_resource* handle) {
  // Each handle stores its toplevel's Directive as user data, so requests can read its fields.
  return static_cast<const Directive*>(wl_resource_get_user_data(handle));
}
void ignore(wl_client*, wl_resource*) {}
void ignore_output(wl_client*, wl_resource*, wl_resource*) {}
void ignore_rectangle(wl_client*, wl_resource*, wl_resource*, int32_t, int32_t, int32_t, int32_t) {}
void destroy(wl_client*, wl_resource* r) {
  wl_resource_destroy(r);
}
void activate(wl_client*, wl_resource* handle, wl_resource* seat) {
  // A toplevel with no title is logged with an empty title, and a null seat is logged as "null".
  log_line("activate %s seat=%s", toplevel_of(handle)->get_or("title", "").c_str(),
           seat ? wl_resource_get_class(seat) : "null");
}

const struct zwlr_foreign_toplevel_handle_v1_interface kWlrHandleImpl = {
    .set_maximized = ignore,
    .unset_maximized = ignore,
    .set_minimized = ignore,
    .unset_minimized = ignore,
    .activate = activate,
    .close = ignore,
    .set_rectangle = ignore_rectangle,
    .destroy = destroy,
    .set_fullscreen = ignore_output,
    .unset_fullscreen = ignore,
};

void announce_wlr(wl_client* client, wl_resource* manager, const Directive& d) {
  // Id 0 makes a server-created object for the toplevel event's new_id, at the manager's version.
  wl_resource* h = wl_resource_create(client, &zwlr_foreign_toplevel_handle_v1_interface,
                                      wl_resource_get_version(manager), 0);
  // const_cast only satisfies the user-data type; the directive is only read through it.
  wl_resource_set_implementation(h, &kWlrHandleImpl, const_cast<Directive*>(&d), nullptr);
  zwlr_foreign_toplevel_manager_v1_send_toplevel(manager, h);
  // Fields are sent in written order and repeated keys send repeated events. Keys this handle type
  // has no event for, such as identifier, are skipped.
  for (const auto& [key, value] : d.fields) {
    if (key == "title") {
      zwlr_foreign_toplevel_handle_v1_send_title(h, value.c_str());
    } else if (key == "app-id") {
      zwlr_foreign_toplevel_handle_v1_send_app_id(h, value.c_str());
    } else if (key == "state") {
      std::vector<uint32_t> values = state_values(value);
      wl_array array;
      wl_array_init(&array);
      // With no values nothing is copied, and the state event carries a zero-length array.
      if (void* p = wl_array_add(&array, values.size() * sizeof(uint32_t)))
        std::copy(values.begin(), values.end(), static_cast<uint32_t*>(p));
      zwlr_foreign_toplevel_handle_v1_send_state(h, &array);
      wl_array_release(&array);
    } else if (key == "closed") {
      zwlr_foreign_toplevel_handle_v1_send_closed(h);
    }
  }
  // done is sent after every field, even after closed.
  zwlr_foreign_toplevel_handle_v1_send_done(h);
}

// Only stop exists as a request, and it is ignored, so the manager never sends finished.
const struct zwlr_foreign_toplevel_manager_v1_interface kWlrManagerImpl = {.stop = ignore};

void bind_wlr_manager(wl_client* client, void* data, uint32_t version, uint32_t id) {
  // The global's data is the toplevel-manager directive itself, read here for bad-event=.
  const auto& spec = *static_cast<const Directive*>(data);
  wl_resource* r = wl_resource_create(client, &zwlr_foreign_toplevel_manager_v1_interface,
                                      static_cast<int>(version), id);
  wl_resource_set_implementation(r, &kWlrManagerImpl, nullptr, nullptr);
  log_line("bind zwlr_foreign_toplevel_manager_v1 version %u", version);
  // Every toplevel is announced to each new manager, so two binds get two separate sets of handles
  // for the same directives.
  for (const Directive* d : g_toplevels) announce_wlr(client, r, *d);
  // bad-event= is sent only after every announcement, so a client sees all toplevels first.
  if (auto bad = spec.get("bad-event")) send_bad_event(r, *bad);
}

// ext handles and list.

const struct ext_foreign_toplevel_handle_v1_interface kExtHandleImpl = {.destroy = destroy};

// Differs from announce_wlr only in the fields sent: state= is skipped here, and identifier= is
// sent.
void announce_ext(wl_client* client, wl_resource* list, const Directive& d) {
  wl_resource* h = wl_resource_create(client, &ext_foreign_toplevel_handle_v1_interface,
                                      wl_resource_get_version(list), 0);
  wl_resource_set_implementation(h, &kExtHandleImpl, const_cast<Directive*>(&d), nullptr);
  ext_foreign_toplevel_list_v1_send_toplevel(list, h);
  for (const auto& [key, value] : d.fields) {
    if (key == "title") {
      ext_foreign_toplevel_handle_v1_send_title(h, value.c_str());
    } else if (key == "app-id") {
      ext_foreign_toplevel_handle_v1_send_app_id(h, value.c_str());
    } else if (key == "identifier") {
      ext_foreign_toplevel_handle_v1_send_identifier(h, value.c_str());
    } else if (key == "closed") {
      ext_foreign_toplevel_handle_v1_send_closed(h);
    }
  }
  ext_foreign_toplevel_handle_v1_send_done(h);
}

const struct ext_foreign_toplevel_list_v1_interface kExtListImpl = {.stop = ignore,
                                                                    .destroy = destroy};

void bind_ext_list(wl_client* client, void*, uint32_t version, uint32_t id) {
  wl_resource* r = wl_resource_create(client, &ext_foreign_toplevel_list_v1_interface,
                                      static_cast<int>(version), id);
  wl_resource_set_implementation(r, &kExtListImpl, nullptr, nullptr);
  log_line("bind ext_foreign_toplevel_list_v1 version %u", version);
  // A list binds with no data of its own; it announces the same toplevels that managers do.
  for (const Directive* d : g_toplevels) announce_ext(client, r, *d);
}

}  // namespace

// The directive's address becomes the global's data; the scenario outlives the display.
void add_toplevel_manager(Compositor& c, const Directive& d) {
  wl_global_create(c.display, &zwlr_foreign_toplevel_manager_v1_interface,
                   static_cast<int>(d.get_int("version", 3)), const_cast<Directive*>(&d),
                   bind_wlr_manager);
}

void add_toplevel_list(Compositor& c, const Directive& d) {
  wl_global_create(c.display, &ext_foreign_toplevel_list_v1_interface,
                   static_cast<int>(d.get_int("version", 1)), nullptr, bind_ext_list);
}

// Only records the toplevel; nothing is sent until a manager or list is bound, and each bind reads
// every toplevel recorded by then.
void add_toplevel(Compositor&, const Directive& d) {
  g_toplevels.push_back(&d);
}

}  // namespace fake
