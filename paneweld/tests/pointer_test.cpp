// The pointer's coordinate space and the arithmetic behind its requests.
#include "input/pointer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <tuple>

namespace paneweld {
namespace {

// Only geometry is set; pointer_space looks at nothing else in the tests below.
ScreenInfo screen(int32_t x, int32_t y, int32_t w, int32_t h) {
  ScreenInfo s;
  s.geometry = {x, y, w, h};
  return s;
}

// Screens without area are skipped, and if none remain the space is 1 by 1 at 0,0. For "stacked",
// the width is the larger of 1280 and 2560, and the height runs from 0 to 720 + 1440 = 2160.
TEST(PointerSpace, IsTheBoxAroundEveryScreen) {
  struct Case {
    const char* what;
    std::vector<ScreenInfo> screens;
    PointerSpace want;
  } cases[] = {
      {"one screen", {screen(0, 0, 1920, 1080)}, {0, 0, 1920, 1080}},
      {"side by side", {screen(0, 0, 1920, 1080), screen(1920, 0, 1920, 1080)}, {0, 0, 3840, 1080}},
      {"stacked, different sizes",
       {screen(0, 0, 1280, 720), screen(0, 720, 2560, 1440)},
       {0, 0, 2560, 2160}},
      // The compositor spreads motions over the whole layout, negative part included.
      {"left screen at negative x",
       {screen(-1920, 0, 1920, 1080), screen(0, 0, 1920, 1080)},
       {-1920, 0, 3840, 1080}},
      {"layout starting right of 0", {screen(1920, 100, 1280, 720)}, {1920, 100, 1280, 720}},
      {"a screen without area takes no room",
       {screen(0, 0, 0, 0), screen(1920, 0, 1280, 720)},
       {1920, 0, 1280, 720}},
      {"no screen with area gives 1 by 1", {screen(0, 0, 0, 0)}, {0, 0, 1, 1}},
      {"as wide as the 32-bit range",
       {screen(-100, 0, 100, 50), screen(0, 0, INT32_MAX - 100, 50)},
       {-100, 0, INT32_MAX, 50}},
  };
  for (const Case& c : cases) {
    // The four fields are compared as one tuple, so a mismatch reports all of them together.
    auto space = pointer_space(c.screens);
    ASSERT_TRUE(space) << c.what;
    EXPECT_EQ(std::tuple(space->x_origin, space->y_origin, space->x_extent, space->y_extent),
              std::tuple(c.want.x_origin, c.want.y_origin, c.want.x_extent, c.want.y_extent))
        << c.what;
  }
}

// The failing edges are x 2147483647 + 10 and y 2147483646 + 10. The INT32_MIN screen spans from
// INT32_MIN to 1920, which is wider than INT32_MAX.
TEST(PointerSpace, LayoutBeyondThe32BitRangeIsRefused) {
  // Edges computed in 32 bits would wrap to negative values here.
  for (auto s : {screen(INT32_MAX, 0, 10, 10), screen(0, INT32_MAX - 1, 10, 10),
                 screen(INT32_MIN, 0, 10, 10)}) {
    auto space = pointer_space({screen(0, 0, 1920, 1080), s});
    ASSERT_FALSE(space);
    EXPECT_EQ(space.error().join(), "screen layout extends beyond the pointer coordinate range");
  }
}

// space_offset returns v - origin clamped to [0, extent], and the extent itself is allowed: 1920
// in 1920 gives 1920. Case 100 from -1920 gives 2020. INT32_MAX from INT32_MIN has a difference of
// 2^32 - 1, which only fits in wider arithmetic and then clamps to INT32_MAX.
TEST(PointerSpace, PositionsAreOffsetsClampedIntoTheClosedRange) {
  struct Case {
    int32_t v, origin, extent;
    uint32_t want;
  } cases[] = {
      {-10, 0, 1920, 0},
      {0, 0, 1920, 0},
      {1919, 0, 1920, 1919},
      {1920, 0, 1920, 1920},
      {5000, 0, 1080, 1080},
      {INT32_MIN, 0, 1, 0},
      {INT32_MAX, 0, 3840, 3840},
      {-1920, -1920, 3840, 0},
      {100, -1920, 3840, 2020},
      {2000, 1920, 1280, 80},
      {INT32_MIN, INT32_MAX - 5, 5, 0},
      {INT32_MAX, INT32_MIN, INT32_MAX, INT32_MAX},
  };
  for (const Case& c : cases)
    EXPECT_EQ(space_offset(c.v, c.origin, c.extent), c.want)
        << c.v << " from " << c.origin << " in " << c.extent;
}

// These are the Linux evdev BTN_LEFT, BTN_RIGHT and BTN_MIDDLE codes.
TEST(PointerButtons, CodesAreEvdevButtons) {
  EXPECT_EQ(button_code(MouseButton::Left), 272u);
  EXPECT_EQ(button_code(MouseButton::Right), 273u);
  EXPECT_EQ(button_code(MouseButton::Middle), 274u);
}

TEST(PointerScroll, EventCountRoundsHalfAwayFromZeroAndSaturates) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double amount;
    uint32_t want;
  } cases[] = {
      {0.0, 0},
      {2.5, 3},
      {-0.4, 0},
      {-0.5, 1},
      {0.49999, 0},
      {1.0, 1},
      {-3.5, 4},
      {std::nan(""), 0},
      {4294967294.6, UINT32_MAX},
      {1e300, UINT32_MAX},
      {inf, UINT32_MAX},
      {-inf, UINT32_MAX},
  };
  for (const Case& c : cases) EXPECT_EQ(scroll_event_count(c.amount), c.want) << c.amount;
}

// drag_point(from, to, i) lands at from + (to - from) * i / DRAG_STEPS, rounded half away from
// zero. The 5-per-step case implies 20 steps.
TEST(PointerDrag, StepsOfAShortDragRoundHalfAwayFromZero) {
  // 0 -> 100: every step is 5 further.
  for (uint32_t i = 1; i <= DRAG_STEPS; ++i) EXPECT_EQ(drag_point(0, 100, i), int32_t(5 * i));
  // 0 -> 1: 9/20 = 0.45 rounds to 0, 10/20 = 0.5 rounds up.
  for (uint32_t i = 1; i <= DRAG_STEPS; ++i) EXPECT_EQ(drag_point(0, 1, i), i < 10 ? 0 : 1) << i;
  // Backwards, half rounds away from zero too: -0.5 -> -1.
  for (uint32_t i = 1; i <= DRAG_STEPS; ++i) EXPECT_EQ(drag_point(1, 0, i), i < 10 ? 1 : 0) << i;
  // 10 + (-20 * 1 / 20) = 9.
  EXPECT_EQ(drag_point(10, -10, 1), 9);
  // 0 + (-30 / 20) = -1.5, which rounds away from zero to -2.
  EXPECT_EQ(drag_point(0, -30, 1), -2);  // -1.5 -> -2
}

// A span of up to 2^32 - 1 overflows int32, yet every step must stay between from and to, move in
// one direction only and never wrap.
TEST(PointerDrag, HugeDragsMoveMonotonicallyWithoutWrapping) {
  struct Case {
    int32_t from, to;
  } cases[] = {
      {-2000000000, 2000000000},
      {2000000000, -2000000000},
      {INT32_MIN, INT32_MAX},
      {INT32_MAX, INT32_MIN},
      {0, INT32_MAX},
  };
  for (const Case& c : cases) {
    // prev is 64-bit so that the comparisons themselves cannot wrap.
    int64_t prev = c.from;
    for (uint32_t i = 1; i <= DRAG_STEPS; ++i) {
      int64_t p = drag_point(c.from, c.to, i);
      if (c.to > c.from) {
        EXPECT_GE(p, prev) << c.from << "->" << c.to << " step " << i;
        EXPECT_LE(p, c.to);
      } else {
        EXPECT_LE(p, prev) << c.from << "->" << c.to << " step " << i;
        EXPECT_GE(p, c.to);
      }
      prev = p;
    }
    // The final step must land exactly on the target, whatever rounding happened along the way.
    EXPECT_EQ(drag_point(c.from, c.to, DRAG_STEPS), c.to);
  }
}

}  // namespace
}  // namespace paneweld
