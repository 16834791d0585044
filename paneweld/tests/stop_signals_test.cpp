// Stop signals: caught only where asked, noticed by pauses at once, held back during a
// clean-up, and ending the run by themselves. A caught signal stays noted for the rest of
// the process, so every case runs in a child process of its own.
#include "input/stop_signals.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <ctime>

namespace paneweld {
namespace {

constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP};

// Sends `signal` to this process once the pause below has begun, or just before: a pause
// must end in either case.
void signal_soon(int signal) {
  sigevent event{};
  event.sigev_notify = SIGEV_SIGNAL;
  event.sigev_signo = signal;
  timer_t timer;
  if (timer_create(CLOCK_MONOTONIC, &event, &timer) != 0) std::abort();
  itimerspec when{};
  when.it_value.tv_nsec = 20 * 1000 * 1000;
  if (timer_settime(timer, 0, &when, nullptr) != 0) std::abort();
}

void (*handler_of(int signal))(int) {
  struct sigaction now {};
  sigaction(signal, nullptr, &now);
  return now.sa_handler;
}

TEST(StopSignalsDeathTest, ACaughtSignalCutsAPauseShortAndEndsTheRunByIt) {
  for (int signal : kStopSignals) {
    EXPECT_EXIT(
        {
          CatchStopSignals catching;
          signal_soon(signal);
          // An hour, unless the signal cuts it short; the test's time limit is less.
          pause_unless_stopped(3600 * 1000);
          if (stop_request() != signal) std::_Exit(3);
          end_by_caught_stop_signal();
          std::_Exit(4);
        },
        testing::KilledBySignal(signal), "")
        << strsignal(signal);
  }
}

TEST(StopSignalsDeathTest, ACleanUpRunsWholeAndTheSignalComesAfterIt) {
  EXPECT_EXIT(
      {
        CatchStopSignals catching;
        raise(SIGTERM);
        if (stop_request() != SIGTERM) std::_Exit(2);
        {
          StopSignalsHeldBack held_back;
          if (stop_request() != 0) std::_Exit(3);
          raise(SIGINT);            // a second one, while letting go: it waits
          pause_unless_stopped(1);  // not cut short
          if (stop_request() != 0) std::_Exit(4);
        }
        // The second one came once the clean-up was done; the first one counts.
        if (stop_request() != SIGTERM) std::_Exit(5);
        end_by_caught_stop_signal();
        std::_Exit(6);
      },
      testing::KilledBySignal(SIGTERM), "");
}

TEST(StopSignalsDeathTest, NothingCaughtEndsNothingAndWhatWasThereComesBack) {
  EXPECT_EXIT(
      {
        // Ignored by whoever started the run, as nohup does: it stays ignored. Blocked: it
        // stays blocked, also during a pause.
        signal(SIGHUP, SIG_IGN);
        sigset_t term;
        sigemptyset(&term);
        sigaddset(&term, SIGTERM);
        sigprocmask(SIG_BLOCK, &term, nullptr);
        {
          CatchStopSignals catching;
          if (handler_of(SIGHUP) != SIG_IGN || handler_of(SIGTERM) != SIG_DFL ||
              handler_of(SIGINT) == SIG_DFL)
            std::_Exit(3);
          raise(SIGTERM);
          pause_unless_stopped(1);
          { CatchStopSignals nested; }
          if (handler_of(SIGINT) == SIG_DFL) std::_Exit(4);
          raise(SIGHUP);
          if (stop_request() != 0) std::_Exit(5);
          end_by_caught_stop_signal();  // returns: none was caught
        }
        sigset_t pending;
        sigpending(&pending);
        if (handler_of(SIGTERM) != SIG_DFL || handler_of(SIGINT) != SIG_DFL ||
            handler_of(SIGHUP) != SIG_IGN || sigismember(&pending, SIGTERM) != 1)
          std::_Exit(6);
        // Outside the scope a stop signal ends the process at once, as always.
        raise(SIGINT);
        std::_Exit(7);
      },
      testing::KilledBySignal(SIGINT), "");
}

}  // namespace
}  // namespace paneweld
