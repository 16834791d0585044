// The pointer's coordinate space, and the positions and counts its requests carry.
#pragma once

#include <cstdint>
#include <vector>

#include "output.h"

namespace paneweld {

inline constexpr uint32_t DRAG_STEPS = 20;

// The one coordinate space of every virtual-pointer request: the bounding box of all
// screens. The compositor spreads an absolute motion over that box, so a request carries
// the position relative to its top left corner, within [0, extent].
struct PointerSpace {
  int32_t x_origin = 0;
  int32_t y_origin = 0;
  int32_t x_extent = 1;
  int32_t y_extent = 1;
};

// The box around every screen that has an area; each extent is at least 1. A layout wider
// or taller than the 32-bit range is refused: its positions could not be represented.
Result<PointerSpace> pointer_space(const std::vector<ScreenInfo>& screens);

// A global coordinate as the offset from `origin`, clamped into [0, extent].
uint32_t space_offset(int32_t v, int32_t origin, int32_t extent);

// Axis events for a scroll amount: |amount| rounded half away from zero, saturating; NaN is 0.
uint32_t scroll_event_count(double amount);

// Point `step` of `DRAG_STEPS` between `from` and `to`, rounded half away from zero,
// computed without 32-bit wrap-around.
int32_t drag_point(int32_t from, int32_t to, uint32_t step);

}  // namespace paneweld
