// The pointer's coordinate space, and the positions and counts its requests carry.
#pragma once

#include <cstdint>
#include <vector>

#include "output.h"

namespace paneweld {

inline constexpr uint32_t DRAG_STEPS = 20;

// The one coordinate space of every virtual-pointer request: (0, 0) to the extents.
struct PointerSpace {
  int32_t x_extent = 1;
  int32_t y_extent = 1;
};

// The largest right and bottom edges of the screens, at least 1. A layout reaching past
// the 32-bit range is refused: the compositor would map every position wrongly.
Result<PointerSpace> pointer_space(const std::vector<ScreenInfo>& screens);

// `v` clamped into [0, extent].
int32_t clamp_to_extent(int32_t v, int32_t extent);

// Axis events for a scroll amount: |amount| rounded half away from zero, saturating; NaN is 0.
uint32_t scroll_event_count(double amount);

// Point `step` of `DRAG_STEPS` between `from` and `to`, rounded half away from zero,
// computed without 32-bit wrap-around.
int32_t drag_point(int32_t from, int32_t to, uint32_t step);

}  // namespace paneweld
