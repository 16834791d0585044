// "global NAME VERSION": a global of any interface name with no requests or events, for
// tests of what the client records from the registry.
#include "compositor.h"

namespace fake {

namespace {

void bind_plain(wl_client* client, void* data, uint32_t version, uint32_t id) {
  auto* interface = static_cast<const wl_interface*>(data);
  wl_resource_create(client, interface, static_cast<int>(version), id);
}

}  // namespace

void add_plain_global(Compositor& c, const Directive& d) {
  if (d.args.size() != 2) {
    log_line("bad global directive");
    return;
  }
  // Lives as long as the process: the global points at it.
  auto* interface = new wl_interface{};
  interface->name = (new std::string(d.args[0]))->c_str();
  interface->version = static_cast<int>(number(d.args[1]));
  wl_global_create(c.display, interface, interface->version, interface, bind_plain);
}

}  // namespace fake
