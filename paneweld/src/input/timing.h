// Timestamps and pauses of synthetic input events.
#pragma once

#include <cstdint>

namespace paneweld {

// Wall-clock milliseconds since the Unix epoch, wrapped to 32 bits; 0 before the epoch.
uint32_t event_time_ms();

// Sleeps the calling thread for `ms` milliseconds; a signal does not cut the pause short.
void pause_ms(uint64_t ms);

}  // namespace paneweld
