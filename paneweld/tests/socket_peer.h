// A session whose far end is the test's own socket instead of a compositor: it takes
// what the test reads from it, never answers, and goes away when the test hangs up.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <optional>

#include <wayland-client.h>

#include "wayland.h"

namespace paneweld {

struct SocketPeer {
  explicit SocketPeer(Globals globals = {}, int wait_ms = COMPOSITOR_WAIT_MS) {
    socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
    wl_display* display = wl_display_connect_to_fd(fds[0]);
    session.emplace(display, wl_display_get_registry(display), std::move(globals), wait_ms);
  }
  ~SocketPeer() {
    session.reset();
    if (fds[1] >= 0) close(fds[1]);
  }
  SocketPeer(const SocketPeer&) = delete;
  // The compositor goes away: what the session sends next fails.
  void hang_up() {
    close(fds[1]);
    fds[1] = -1;
  }

  int fds[2] = {-1, -1};
  std::optional<WaylandSession> session;
};

}  // namespace paneweld
