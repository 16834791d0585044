// Preloaded into the test compositor: where its Wayland sockets come from. sway makes its
// listening socket with wl_display_add_socket("wayland-N").
//   WLSHIM_LISTEN_FD=N: serve the listening socket that another process made at that path
//     and passed in as descriptor N, instead of making one. That process is then the one
//     the kernel names as the socket's owner.
//   WLSHIM_SECOND_DISPLAY=NAME: listen on a second socket of that name as well.
// The server library is looked up at run time, so that the clients that inherit the
// preload, which have none, load it too.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>

struct wl_display;

typedef int (*add_socket_fn)(struct wl_display*, const char*);
typedef int (*add_socket_fd_fn)(struct wl_display*, int);

int wl_display_add_socket(struct wl_display* display, const char* name) {
  const char* fd = getenv("WLSHIM_LISTEN_FD");
  if (fd) {
    add_socket_fd_fn add_fd = (add_socket_fd_fn)dlsym(RTLD_DEFAULT, "wl_display_add_socket_fd");
    if (!add_fd || add_fd(display, atoi(fd)) != 0) {
      fprintf(stderr, "sway_sockets: cannot serve descriptor %s\n", fd);
      return -1;
    }
    return 0;
  }
  add_socket_fn add = (add_socket_fn)dlsym(RTLD_NEXT, "wl_display_add_socket");
  if (!add || add(display, name) != 0) return -1;
  const char* second = getenv("WLSHIM_SECOND_DISPLAY");
  if (second && add(display, second) != 0) {
    fprintf(stderr, "sway_sockets: cannot listen on %s\n", second);
    return -1;
  }
  return 0;
}
