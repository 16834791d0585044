// The left-button holder: a detached process that keeps the left button pressed between
// runs. Its two subcommands are declared in pointer.h, its pidfile in holder_pidfile.h.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "output.h"

namespace paneweld {

inline constexpr uint64_t HOLDER_POLL_MS = 50;

// Set by the holder's SIGTERM/SIGINT handler; the holder's loop ends when it sees it.
extern std::atomic<bool> HOLDER_STOP;

void on_holder_signal(int signal_number);

// Body of the holder process: take the pidfile, press, write our pid, call `pressed`, hold
// until signalled, release. `leaving` is a holder that was told to go but had not yet gone.
Result<void> run_holder(const std::string& path, std::optional<int32_t> leaving = std::nullopt,
                        const std::function<void()>& pressed = {});

}  // namespace paneweld
