#include "input/holder.h"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>

#include "cli.h"
#include "input/holder_pidfile.h"
#include "input/pointer.h"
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

[[noreturn]] void holder_child(const std::string& path, std::optional<int32_t> leaving) {
  setsid();
  auto done = run_holder(path, leaving);
  if (done) _exit(0);
  // Its messages carry compositor texts too; escaped, they keep to one line.
  const std::string line = "[paneweld] holder failed: " + printable(done.error().join(": ")) + "\n";
  for (size_t at = 0; at < line.size();) {
    ssize_t n = write(STDERR_FILENO, line.data() + at, line.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    at += static_cast<size_t>(n);
  }
  _exit(1);
}

// Ends the pidfile's holder before a run presses or releases. A live holder is told to let
// go. A dead one left its press behind, and the compositor keeps a vanished pointer's
// button down: release it from a pointer of our own and remove the pidfile, so the press
// is freed once. Returns a holder that was told to go but had not gone within the wait.
std::optional<int32_t> end_holder(WaylandSession& session, const std::string& path) {
  if (auto ended = end_live_holder(path)) {
    if (ended->gone) return std::nullopt;
    return ended->pid;
  }
  if (auto dead = take_dead_holders_pidfile(path)) {
    wl_event_queue* queue = session.new_queue();
    auto pointer = open_virtual_pointer(session, queue);
    if (!pointer) return std::nullopt;
    send_button(*pointer, BTN_LEFT_CODE, false);
    // Kept for a later run to try again when the release did not get through.
    if (session.roundtrip(queue)) dead->remove();
  }
  return std::nullopt;
}

}  // namespace

void on_holder_signal(int) {
  HOLDER_STOP.store(true);
}

Result<void> run_holder(const std::string& path, std::optional<int32_t> leaving) {
  // First, so a stop request during start-up is not lost.
  install_stop_handlers();
  auto session = connect_wayland();
  if (!session) return std::unexpected(std::move(session.error()));
  wl_event_queue* queue = session->new_queue();
  auto pointer = open_virtual_pointer(*session, queue);
  if (!pointer) return std::unexpected(std::move(pointer.error()));
  // Taken before the press, so that of holders started together only one ever presses.
  auto taken = take_pidfile_for_holder(path, leaving, HOLDER_STOP);
  if (!taken)
    return std::unexpected(std::move(taken.error()).context("failed to write holder pidfile"));
  if (!*taken) return {};  // another holder holds the button, or we were told to stop
  const LockedPidfile& pidfile = **taken;
  send_button(*pointer, BTN_LEFT_CODE, true);
  if (auto pressed = session->roundtrip(queue); !pressed) {
    pidfile.remove();
    return std::unexpected(std::move(pressed.error()).context("holder press roundtrip"));
  }
  // The pidfile names a holder only while the button is down. Without it no run could
  // find us to release the button, so let go of it before failing.
  if (auto written = pidfile.write_pid(); !written) {
    release_left_button(*session, *pointer, queue);
    pidfile.remove();
    return std::unexpected(std::move(written.error()).context("failed to write holder pidfile"));
  }
  // Waiting on the connection, not just sleeping, shows when the compositor is gone:
  // nothing can be released then, and no holder is left behind for it.
  while (!HOLDER_STOP.load()) {
    if (auto alive = session->dispatch_timeout(queue, HOLDER_POLL_MS); !alive) {
      pidfile.remove();
      return std::unexpected(
          std::move(alive.error()).context("holder lost its compositor connection"));
    }
  }
  release_left_button(*session, *pointer, queue);
  pidfile.remove();
  return {};
}

Result<MouseButtonResult> left_mouse_down(WaylandSession& session) {
  const std::string path = holder_pidfile_path();
  const std::optional<int32_t> leaving = end_holder(session, path);
  pid_t child = fork();
  if (child < 0) return errorchain::fail("fork failed for left-mouse-down holder");
  if (child == 0) holder_child(path, leaving);
  wait_for_holder(path);
  return MouseButtonResult{"left-mouse-down", "left", true};
}

MouseButtonResult left_mouse_up(WaylandSession& session) {
  end_holder(session, holder_pidfile_path());
  return MouseButtonResult{"left-mouse-up", "left", false};
}

}  // namespace paneweld
