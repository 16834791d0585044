// The holder's pidfile: where it lies, what it says, and who may act on it.
//
// The holder keeps a record lock on its pidfile for as long as it lives. Byte 0 is locked
// by a holder alone: a process that owns that lock and is the pid the file names is
// provably the holder, and no other process is ever signalled. Byte 1 is locked by
// whoever may change what the path names, the holder or a run clearing a dead holder's
// file, so no two of them do at once. A process that dies loses its locks, so an unlocked
// pidfile names a holder that is gone.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "output.h"

namespace paneweld {

inline constexpr int HOLDER_WAIT_POLLS = 50;
inline constexpr uint64_t HOLDER_WAIT_INTERVAL_MS = 10;

// "<XDG_RUNTIME_DIR or /tmp>/paneweld-lmb[-<QUARNE_PROFILE>].pid"
std::string holder_pidfile_path();

// The pid a pidfile's text names: trimmed, signed 32-bit decimal, at least 2.
std::optional<int32_t> parse_holder_pid(std::string_view text);

// The pid of the live holder: the pidfile is a regular file of our own user, and the pid
// it names answers a signal-0 probe and owns the holder's lock on it.
std::optional<int32_t> live_holder_pid(const std::string& path);

struct EndedHolder {
  int32_t pid = 0;
  bool gone = false;  // it let go within the wait
};

// Sends SIGTERM to the live holder, if any, and waits a bounded time for it to go. Its
// pidfile is removed once no holder keeps it.
std::optional<EndedHolder> end_live_holder(const std::string& path);

// The pidfile, open and locked by this process. Closing it lets go of the lock.
class LockedPidfile {
 public:
  LockedPidfile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  LockedPidfile(LockedPidfile&& other) noexcept;
  LockedPidfile& operator=(LockedPidfile&& other) noexcept;
  ~LockedPidfile();

  // Writes our pid as the file's whole text.
  Result<void> write_pid() const;
  // Removes the path while it still names this file; the lock stays until closing.
  void remove() const;

  int fd() const { return fd_; }

 private:
  int fd_;
  std::string path_;
};

// The pidfile of a holder that died with the button down, taken by this run alone so that
// its press is freed once. None when there is no such file, or when it is not provably
// ours: a link, another user's file, text that names no pid, or a file someone holds.
std::optional<LockedPidfile> take_dead_holders_pidfile(const std::string& path);

// Takes the pidfile for a new holder, creating it when missing. Holders of it and runs
// clearing it are waited for, a bounded time, except that a live holder other than
// `leaving` (one told to go) already holds the button: then, or once `stop` is set, none.
Result<std::optional<LockedPidfile>> take_pidfile_for_holder(const std::string& path,
                                                             std::optional<int32_t> leaving,
                                                             const std::atomic<bool>& stop);

}  // namespace paneweld
