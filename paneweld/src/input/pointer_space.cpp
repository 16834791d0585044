#include "input/pointer_space.h"

#include <algorithm>
#include <cmath>

namespace paneweld {

Result<PointerSpace> pointer_space(const std::vector<ScreenInfo>& screens) {
  int64_t left = INT64_MAX, top = INT64_MAX, right = INT64_MIN, bottom = INT64_MIN;
  for (const ScreenInfo& s : screens) {
    const Geometry& g = s.geometry;
    if (g.width <= 0 || g.height <= 0) continue;  // takes no room in the layout
    left = std::min<int64_t>(left, g.x);
    top = std::min<int64_t>(top, g.y);
    right = std::max(right, int64_t{g.x} + g.width);
    bottom = std::max(bottom, int64_t{g.y} + g.height);
  }
  if (right == INT64_MIN) return PointerSpace{};
  if (right - left > INT32_MAX || bottom - top > INT32_MAX)
    return errorchain::fail("screen layout extends beyond the pointer coordinate range");
  return PointerSpace{static_cast<int32_t>(left), static_cast<int32_t>(top),
                      static_cast<int32_t>(std::max<int64_t>(right - left, 1)),
                      static_cast<int32_t>(std::max<int64_t>(bottom - top, 1))};
}

uint32_t space_offset(int32_t v, int32_t origin, int32_t extent) {
  return static_cast<uint32_t>(std::clamp<int64_t>(int64_t{v} - origin, 0, extent));
}

uint32_t scroll_event_count(double amount) {
  if (std::isnan(amount)) return 0;
  const double n = std::fabs(std::round(amount));
  if (n >= double{UINT32_MAX}) return UINT32_MAX;
  return static_cast<uint32_t>(n);
}

int32_t drag_point(int32_t from, int32_t to, uint32_t step) {
  // step * (to - from) / DRAG_STEPS exactly, rounded half away from zero.
  const int64_t scaled = int64_t{step} * (int64_t{to} - from);
  const int64_t half = DRAG_STEPS / 2;
  const int64_t offset =
      scaled >= 0 ? (scaled + half) / DRAG_STEPS : -((-scaled + half) / DRAG_STEPS);
  return static_cast<int32_t>(from + offset);
}

}  // namespace paneweld
