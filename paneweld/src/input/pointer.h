// The virtual pointer, the pointer subcommands and the left-button holder.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "output.h"
#include "wayland.h"

namespace paneweld {

enum class MouseButton : uint32_t { Left = 0, Right = 1, Middle = 2 };

Result<PointerResult> pointer_move(WaylandSession& session, int32_t x, int32_t y);
Result<PointerResult> pointer_click(WaylandSession& session, int32_t x, int32_t y,
                                    MouseButton button, uint32_t count,
                                    const std::vector<std::string>& modifiers);
Result<PointerResult> pointer_scroll(WaylandSession& session, int32_t x, int32_t y, double dx,
                                     double dy);
Result<DragResult> pointer_drag(WaylandSession& session, int32_t from_x, int32_t from_y,
                                int32_t to_x, int32_t to_y);
Result<MouseButtonResult> left_mouse_down(WaylandSession& session);
MouseButtonResult left_mouse_up(WaylandSession& session);

}  // namespace paneweld
