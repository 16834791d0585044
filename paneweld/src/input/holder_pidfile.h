// The holder's pidfile: where it lies, what it says, and which process it may name.
// Only a process that is verifiably one of our holders ever counts as live.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "output.h"

namespace paneweld {

inline constexpr int HOLDER_WAIT_POLLS = 50;
inline constexpr uint64_t HOLDER_WAIT_INTERVAL_MS = 10;

// "<XDG_RUNTIME_DIR or /tmp>/paneweld-lmb[-<QUARNE_PROFILE>].pid"
std::string holder_pidfile_path();

// The pid a pidfile's text names: trimmed, signed 32-bit decimal, at least 2.
std::optional<int32_t> parse_holder_pid(std::string_view text);

// The pid of the live holder the pidfile names, or none. Besides answering a signal-0
// probe it must verifiably be one of our holders: the pidfile and the process belong to
// our user, the process runs our executable and leads its own session.
std::optional<int32_t> live_holder_pid(const std::string& path);

enum class HolderEnd {
  None,   // no pidfile of ours naming a process
  Stale,  // a pidfile of ours naming no live holder: it died without cleaning up
  Ended,  // a live holder was signalled, waited for, and its pidfile removed
};

// Ends the live holder the pidfile names, if any, waiting a bounded time for it to go.
// Only a verified holder is signalled; a stale pidfile is left in place.
HolderEnd end_holder(const std::string& path);

// Waits a bounded time for a holder to appear in the pidfile.
void wait_for_holder(const std::string& path);

// Writes our pid as the pidfile, without following a link planted at the path.
Result<void> write_holder_pidfile(const std::string& path);

// Removes the pidfile while it still names us.
void remove_holder_pidfile_if_ours(const std::string& path);

}  // namespace paneweld
