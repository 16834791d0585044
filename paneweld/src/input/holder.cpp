#include "input/holder.h"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>

#include "input/holder_pidfile.h"
#include "input/pointer.h"
#include "input/timing.h"
#include "wayland.h"

namespace paneweld {

std::atomic<bool> HOLDER_STOP{false};

namespace {

// Release, frame and a roundtrip whose failure is ignored.
void release_left_button(WaylandSession& session, const VirtualPointer& pointer,
                         wl_event_queue* queue) {
  send_button(pointer, BTN_LEFT_CODE, false);
  (void)session.roundtrip(queue);
}

void install_stop_handlers() {
  struct sigaction action {};
  action.sa_handler = on_holder_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
}

[[noreturn]] void holder_child(const std::string& path) {
  setsid();
  auto done = run_holder(path);
  if (done) _exit(0);
  const std::string line = "[paneweld] holder failed: " + done.error().join(": ") + "\n";
  for (size_t at = 0; at < line.size();) {
    ssize_t n = write(STDERR_FILENO, line.data() + at, line.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    at += static_cast<size_t>(n);
  }
  _exit(1);
}

}  // namespace

void on_holder_signal(int) {
  HOLDER_STOP.store(true);
}

Result<void> run_holder(const std::string& path) {
  // First, so a stop request during start-up is not lost.
  install_stop_handlers();
  auto session = connect_wayland();
  if (!session) return std::unexpected(std::move(session.error()));
  wl_event_queue* queue = session->new_queue();
  auto pointer = open_virtual_pointer(*session, queue);
  if (!pointer) return std::unexpected(std::move(pointer.error()));
  send_button(*pointer, BTN_LEFT_CODE, true);
  if (auto pressed = session->roundtrip(queue); !pressed)
    return std::unexpected(std::move(pressed.error()).context("holder press roundtrip"));
  // The pidfile names a holder only while the button is down. Without it no run could
  // find us to release the button, so let go of it before failing.
  if (auto written = write_holder_pidfile(path); !written) {
    release_left_button(*session, *pointer, queue);
    return std::unexpected(std::move(written.error()).context("failed to write holder pidfile"));
  }
  while (!HOLDER_STOP.load()) {
    session->flush();
    pause_ms(HOLDER_POLL_MS);
  }
  release_left_button(*session, *pointer, queue);
  remove_holder_pidfile_if_ours(path);
  return {};
}

Result<MouseButtonResult> left_mouse_down(WaylandSession&) {
  const std::string path = holder_pidfile_path();
  end_holder(path);  // at most one holder per pidfile
  pid_t child = fork();
  if (child < 0) return errorchain::fail("fork failed for left-mouse-down holder");
  if (child == 0) holder_child(path);
  wait_for_holder(path);
  return MouseButtonResult{"left-mouse-down", "left", true};
}

MouseButtonResult left_mouse_up(WaylandSession& session) {
  if (end_holder(holder_pidfile_path()) == HolderEnd::Stale) {
    // The holder died with the button down (killed, say), and the compositor keeps a
    // vanished pointer's button pressed: release it from a pointer of our own.
    wl_event_queue* queue = session.new_queue();
    if (auto pointer = open_virtual_pointer(session, queue))
      release_left_button(session, *pointer, queue);
  }
  return MouseButtonResult{"left-mouse-up", "left", false};
}

}  // namespace paneweld
