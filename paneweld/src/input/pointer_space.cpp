#include "input/pointer_space.h"

#include <algorithm>
#include <cmath>

namespace paneweld {

Result<PointerSpace> pointer_space(const std::vector<ScreenInfo>& screens) {
  int64_t right = 0;
  int64_t bottom = 0;
  for (const ScreenInfo& s : screens) {
    right = std::max(right, int64_t{s.geometry.x} + s.geometry.width);
    bottom = std::max(bottom, int64_t{s.geometry.y} + s.geometry.height);
  }
  if (right > INT32_MAX || bottom > INT32_MAX)
    return errorchain::fail("screen layout extends beyond the pointer coordinate range");
  return PointerSpace{static_cast<int32_t>(std::max<int64_t>(right, 1)),
                      static_cast<int32_t>(std::max<int64_t>(bottom, 1))};
}

int32_t clamp_to_extent(int32_t v, int32_t extent) {
  return v < 0 ? 0 : std::min(v, extent);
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
