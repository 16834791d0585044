#include "input/stop_signals.h"

#include <poll.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>

#include "input/timing.h"

namespace paneweld {

namespace {

constexpr std::array<int, 3> kStopSignals = {SIGTERM, SIGINT, SIGHUP};
// The longest single wait of a pause; a longer pause is made of several.
constexpr uint64_t kLongestWaitMs = 3600 * 1000;

// The first stop signal caught. Only the handler writes it.
std::atomic<int> g_caught{0};
static_assert(std::atomic<int>::is_always_lock_free);

// Single-threaded outside the handler, which touches none of these.
int g_catching = 0;     // CatchStopSignals scopes alive
sigset_t g_caught_set;  // the stop signals the outermost scope catches
std::array<struct sigaction, kStopSignals.size()> g_before{};
bool g_held_back = false;

void on_stop_signal(int signal) {
  int none = 0;
  g_caught.compare_exchange_strong(none, signal);
}

}  // namespace

CatchStopSignals::CatchStopSignals() {
  if (g_catching++ > 0) return;
  sigemptyset(&g_caught_set);
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  // The waits that must notice a stop see it by themselves; every other call goes on.
  action.sa_flags = SA_RESTART;
  sigset_t blocked;
  sigprocmask(SIG_BLOCK, nullptr, &blocked);
  for (size_t i = 0; i < kStopSignals.size(); ++i) {
    sigaction(kStopSignals[i], nullptr, &g_before[i]);
    // A signal the caller chose to ignore (nohup's SIGHUP) or to block stays so: the
    // pauses would otherwise let a blocked one in.
    if (g_before[i].sa_handler == SIG_IGN || sigismember(&blocked, kStopSignals[i]) == 1) continue;
    sigaction(kStopSignals[i], &action, nullptr);
    sigaddset(&g_caught_set, kStopSignals[i]);
  }
}

CatchStopSignals::~CatchStopSignals() {
  if (--g_catching > 0) return;
  for (size_t i = 0; i < kStopSignals.size(); ++i) {
    if (sigismember(&g_caught_set, kStopSignals[i]) == 1)
      sigaction(kStopSignals[i], &g_before[i], nullptr);
  }
  sigemptyset(&g_caught_set);
}

int stop_request() {
  return g_held_back ? 0 : g_caught.load();
}

std::string stopped_by(int signal) {
  switch (signal) {
    case SIGTERM:
      return "stopped by SIGTERM";
    case SIGINT:
      return "stopped by SIGINT";
    case SIGHUP:
      return "stopped by SIGHUP";
    default:
      return "stopped by signal " + std::to_string(signal);
  }
}

void pause_unless_stopped(uint64_t ms) {
  if (g_catching == 0 || g_held_back) return pause_ms(ms);
  // The stop signals come in only during the wait itself, so that none slips in between
  // the look at the request and the wait, which would then last its whole length.
  sigset_t before;
  sigprocmask(SIG_BLOCK, &g_caught_set, &before);
  sigset_t waiting = before;
  for (int signal : kStopSignals)
    if (sigismember(&g_caught_set, signal) == 1) sigdelset(&waiting, signal);
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  while (g_caught.load() == 0) {
    const auto elapsed = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
    if (elapsed >= ms) break;
    const uint64_t left = std::min(ms - elapsed, kLongestWaitMs);
    timespec wait{static_cast<time_t>(left / 1000), static_cast<long>(left % 1000) * 1000000};
    ppoll(nullptr, 0, &wait, &waiting);
  }
  sigprocmask(SIG_SETMASK, &before, nullptr);
}

StopSignalsHeldBack::StopSignalsHeldBack() : was_held_back_(g_held_back) {
  sigset_t stops;
  sigemptyset(&stops);
  for (int signal : kStopSignals) sigaddset(&stops, signal);
  sigprocmask(SIG_BLOCK, &stops, &before_);
  g_held_back = true;
}

StopSignalsHeldBack::~StopSignalsHeldBack() {
  g_held_back = was_held_back_;
  // What came meanwhile is delivered now: to the handler, which only notes it again, or,
  // once nothing catches it any more, with its default action, the clean-up being done.
  sigprocmask(SIG_SETMASK, &before_, nullptr);
}

void end_by_caught_stop_signal() {
  const int signal = g_caught.load();
  if (signal == 0) return;
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(signal, &action, nullptr);
  raise(signal);
  // Held back until here, if it still was.
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  sigprocmask(SIG_UNBLOCK, &only, nullptr);
  // Not reached: the default action of every stop signal ends the process.
  std::_Exit(128 + signal);
}

}  // namespace paneweld
