#include "input/timing.h"

#include <cerrno>
#include <ctime>

namespace paneweld {

uint32_t event_time_ms() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  if (now.tv_sec < 0) return 0;
  uint64_t ms =
      static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1000000;
  return static_cast<uint32_t>(ms);
}

void pause_ms(uint64_t ms) {
  timespec left{};
  left.tv_sec = static_cast<time_t>(ms / 1000);
  left.tv_nsec = static_cast<long>(ms % 1000) * 1000000;
  // nanosleep writes the time still to go when a signal interrupts it.
  while (nanosleep(&left, &left) == -1 && errno == EINTR) {
  }
}

}  // namespace paneweld
