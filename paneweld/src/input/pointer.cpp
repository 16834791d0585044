#include "input/pointer.h"

namespace paneweld {

Result<PointerResult> pointer_move(WaylandSession&, int32_t, int32_t) {
  return errorchain::fail("pointer-move: not built yet");
}
Result<PointerResult> pointer_click(WaylandSession&, int32_t, int32_t, MouseButton, uint32_t,
                                    const std::vector<std::string>&) {
  return errorchain::fail("pointer-click: not built yet");
}
Result<PointerResult> pointer_scroll(WaylandSession&, int32_t, int32_t, double, double) {
  return errorchain::fail("pointer-scroll: not built yet");
}
Result<DragResult> pointer_drag(WaylandSession&, int32_t, int32_t, int32_t, int32_t) {
  return errorchain::fail("pointer-drag: not built yet");
}
Result<MouseButtonResult> left_mouse_down(WaylandSession&) {
  return errorchain::fail("left-mouse-down: not built yet");
}
MouseButtonResult left_mouse_up(WaylandSession&) { return {"left-mouse-up", "left", false}; }

}  // namespace paneweld
