// Holds one virtual keyboard and one virtual pointer for the life of a test compositor.
// Headless sway gives its seat keyboard and pointer capabilities only while such devices
// exist, and clients create their wl_keyboard/wl_pointer only then: without a keeper, the
// first event of every short-lived device would be lost. Prints "ready" once both exist.
#define _GNU_SOURCE
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include "virtual-keyboard-unstable-v1-client-protocol.h"
#include "wlr-virtual-pointer-unstable-v1-client-protocol.h"

// These globals are filled by the registry handler during the first roundtrip. They stay null when
// the compositor does not advertise the matching global.
static struct wl_seat* seat;
static struct zwp_virtual_keyboard_manager_v1* keyboard_manager;
static struct zwlr_virtual_pointer_manager_v1* pointer_manager;

// Each interface is bound at version 1, whatever version is advertised. If a global is advertised
// twice, the later one replaces the earlier one.
static void global(void* data, struct wl_registry* registry, uint32_t name, const char* iface,
                   uint32_t version) {
  (void)data;
  (void)version;
  if (strcmp(iface, "wl_seat") == 0)
    seat = wl_registry_bind(registry, name, &wl_seat_interface, 1);
  else if (strcmp(iface, "zwp_virtual_keyboard_manager_v1") == 0)
    keyboard_manager =
        wl_registry_bind(registry, name, &zwp_virtual_keyboard_manager_v1_interface, 1);
  else if (strcmp(iface, "zwlr_virtual_pointer_manager_v1") == 0)
    pointer_manager =
        wl_registry_bind(registry, name, &zwlr_virtual_pointer_manager_v1_interface, 1);
}

// Removal is ignored: the keeper keeps its bindings until the connection ends.
static void global_remove(void* data, struct wl_registry* registry, uint32_t name) {
  (void)data;
  (void)registry;
  (void)name;
}

static const struct wl_registry_listener listener = {global, global_remove};

int main(void) {
  struct wl_display* display = wl_display_connect(NULL);
  if (!display) {
    fprintf(stderr, "keeper: cannot connect\n");
    return 1;
  }
  struct wl_registry* registry = wl_display_get_registry(display);
  wl_registry_add_listener(registry, &listener, NULL);
  // After this roundtrip, every global announced at connect time has passed through global(), so
  // the null checks below are meaningful.
  wl_display_roundtrip(display);
  if (!seat || !keyboard_manager || !pointer_manager) {
    fprintf(stderr, "keeper: compositor lacks seat or virtual input managers\n");
    return 1;
  }

  struct xkb_context* ctx = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
  struct xkb_keymap* keymap = xkb_keymap_new_from_names(ctx, NULL, XKB_KEYMAP_COMPILE_NO_FLAGS);
  if (!keymap) {
    fprintf(stderr, "keeper: cannot compile the default keymap\n");
    return 1;
  }
  char* text = xkb_keymap_get_as_string(keymap, XKB_KEYMAP_FORMAT_TEXT_V1);
  // The size counts the terminating NUL, and the same size is written to the file and sent with
  // the keymap request.
  size_t size = strlen(text) + 1;
  // A memfd gives the compositor a descriptor it can read the keymap from. MFD_CLOEXEC keeps the
  // descriptor from leaking into any exec'd child.
  int fd = memfd_create("keeper-keymap", MFD_CLOEXEC);
  if (fd < 0 || write(fd, text, size) != (ssize_t)size) {
    fprintf(stderr, "keeper: cannot write the keymap\n");
    return 1;
  }

  struct zwp_virtual_keyboard_v1* keyboard =
      zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(keyboard_manager, seat);
  zwp_virtual_keyboard_v1_keymap(keyboard, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, fd, size);
  zwlr_virtual_pointer_manager_v1_create_virtual_pointer(pointer_manager, seat);
  // This roundtrip returns negative if the compositor raised a protocol error on the requests
  // above. So "ready" is printed only after both devices exist.
  if (wl_display_roundtrip(display) < 0) {
    fprintf(stderr, "keeper: compositor refused the devices\n");
    return 1;
  }
  printf("ready\n");
  // stdout is usually a pipe here and therefore fully buffered, so the flush lets the waiting test
  // see "ready" at once.
  fflush(stdout);
  // Dispatching until failure keeps the connection, and with it both devices, alive until the
  // compositor goes away.
  while (wl_display_dispatch(display) >= 0) {
  }
  return 0;
}
