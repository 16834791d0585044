// SIGTERM, SIGINT and SIGHUP while a run holds keys or a button down.
//
// Ended at once, such a run would leave the compositor with keys down and, worse, with a
// modifier state that no later event puts right. So while it holds input the run catches
// these signals instead: a caught one is a stop request, which the run's waits notice at
// once (a pause is cut short). The run then lets go of everything, and ends by that same
// signal, as it would have without the clean-up.
#pragma once

#include <csignal>
#include <cstdint>
#include <string>

namespace paneweld {

// Catches the stop signals for as long as it lives, then puts back what was there before.
// One that the caller ignores or blocks is left as it is. Scopes may nest; the outermost
// one catches.
class CatchStopSignals {
 public:
  CatchStopSignals();
  ~CatchStopSignals();
  CatchStopSignals(const CatchStopSignals&) = delete;
  CatchStopSignals& operator=(const CatchStopSignals&) = delete;
};

// The signal of a stop request that the run has yet to act on, or 0: none has come, or
// the clean-up is under way.
int stop_request();

// "stopped by SIGTERM", the failure of a run stopped by `signal`.
std::string stopped_by(int signal);

// Sleeps for `ms` milliseconds, less when a stop request comes or is already there. Where
// no stop signal is caught, a signal does not cut the pause short.
void pause_unless_stopped(uint64_t ms);

// The scope of a clean-up: the stop signals wait until it ends, and stop_request()
// reports none, so that the clean-up runs whole whatever comes meanwhile.
class StopSignalsHeldBack {
 public:
  StopSignalsHeldBack();
  ~StopSignalsHeldBack();
  StopSignalsHeldBack(const StopSignalsHeldBack&) = delete;
  StopSignalsHeldBack& operator=(const StopSignalsHeldBack&) = delete;

 private:
  sigset_t before_;
  bool was_held_back_;
};

// When this run caught a stop signal, ends the process by it: its default action back in
// place, raised again. Returns when none was caught.
void end_by_caught_stop_signal();

}  // namespace paneweld
