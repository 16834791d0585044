#include "input/holder.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <string>
#include <string_view>

#include "cli.h"
#include "input/holder_pidfile.h"
#include "input/pointer.h"
#include "wayland.h"
#include "write_all.h"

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

// What heads a holder's failure, on its own line or on the line of the run that started it.
constexpr std::string_view HOLDER_FAILED = "[paneweld] holder failed";
// The longest left-mouse-down waits to hear whether its holder pressed. The holder's own
// waits on the compositor end well before; this one ends a holder that hangs all the same.
constexpr int HOLDER_START_LIMIT_MS = 3 * COMPOSITOR_WAIT_MS;
constexpr char kPressed = 'P';
constexpr char kFailed = 'F';

// The holder's word to the run that started it, through a pipe: that it pressed, or why it
// could not, as kFailed and the error's messages each ended by a NUL. Only the run that
// hears a failure reports it; a run that is gone hears nothing.
class StartReport {
 public:
  explicit StartReport(int fd) : fd_(fd) {}
  ~StartReport() { close_pipe(); }
  StartReport(const StartReport&) = delete;
  StartReport& operator=(const StartReport&) = delete;

  void pressed() {
    if (fd_ >= 0) (void)write_all(fd_, {&kPressed, 1});
    close_pipe();
  }

  // False when the run did not hear it: it was told a press before, or it is gone.
  bool failed(const ErrorChain& error) {
    if (fd_ < 0) return false;
    std::string said(1, kFailed);
    for (const std::string& message : error.chain()) {
      said += message;
      said += '\0';
    }
    const bool heard = write_all(fd_, said).has_value();
    close_pipe();
    return heard;
  }

 private:
  void close_pipe() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  int fd_;
};

[[noreturn]] void holder_child(const std::string& path, std::optional<int32_t> leaving,
                               int report_fd) {
  setsid();
  // SIGPIPE is ignored from start-up on: a run that stopped listening fails the write.
  StartReport report(report_fd);
  auto done = run_holder(path, leaving, [&] { report.pressed(); });
  if (done) _exit(0);
  if (report.failed(done.error())) _exit(1);
  // Its messages carry compositor texts too; escaped, they keep to one line.
  (void)write_all(STDERR_FILENO,
                  std::string(HOLDER_FAILED) + ": " + printable(done.error().join(": ")) + "\n");
  _exit(1);
}

// Waits until the holder has pressed or ended. Fails, under HOLDER_FAILED, when it ended
// without pressing for a reason it gave, or died; a holder that ended without pressing and
// without failing left the button to another holder, or was told to stop.
Result<void> await_holder(int report_fd, pid_t holder) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(HOLDER_START_LIMIT_MS);
  std::string said;
  while (said.empty() || said[0] != kPressed) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      kill(holder, SIGTERM);  // our own child, not yet reaped: the pid is still its own
      return errorchain::fail(
          ErrorChain("did not press within " + std::to_string(HOLDER_START_LIMIT_MS / 1000) + " s")
              .context(std::string(HOLDER_FAILED)));
    }
    pollfd readable{report_fd, POLLIN, 0};
    if (poll(&readable, 1, static_cast<int>(left)) <= 0) continue;
    char buffer[4096];
    ssize_t n = read(report_fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    said.append(buffer, static_cast<size_t>(n));
  }
  if (!said.empty() && said[0] == kPressed) return {};

  std::vector<std::string> messages;
  for (size_t at = 1; at < said.size();) {
    size_t end = said.find('\0', at);
    if (end == std::string::npos) end = said.size();
    messages.emplace_back(said, at, end - at);
    at = end + 1;
  }
  int status = 0;
  while (waitpid(holder, &status, 0) < 0 && errno == EINTR) {
  }
  if (messages.empty()) {
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
    messages.push_back(WIFSIGNALED(status)
                           ? "ended by signal " + std::to_string(WTERMSIG(status))
                           : "ended with status " + std::to_string(WEXITSTATUS(status)));
  }
  ErrorChain error(messages.back());
  for (size_t i = messages.size() - 1; i-- > 0;) error = std::move(error).context(messages[i]);
  return errorchain::fail(std::move(error).context(std::string(HOLDER_FAILED)));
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

Result<void> run_holder(const std::string& path, std::optional<int32_t> leaving,
                        const std::function<void()>& pressed) {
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
  if (pressed) pressed();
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
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0)
    return errorchain::fail(
        ErrorChain::from_errno(errno).context("failed to start the left-mouse-down holder"));
  pid_t child = fork();
  if (child < 0) {
    close(report[0]);
    close(report[1]);
    return errorchain::fail("fork failed for left-mouse-down holder");
  }
  if (child == 0) {
    close(report[0]);
    holder_child(path, leaving, report[1]);
  }
  close(report[1]);
  // Only a holder that pressed lets the run report the button held.
  auto started = await_holder(report[0], child);
  close(report[0]);
  if (!started) return std::unexpected(std::move(started.error()));
  return MouseButtonResult{"left-mouse-down", "left", true};
}

MouseButtonResult left_mouse_up(WaylandSession& session) {
  end_holder(session, holder_pidfile_path());
  return MouseButtonResult{"left-mouse-up", "left", false};
}

}  // namespace paneweld
