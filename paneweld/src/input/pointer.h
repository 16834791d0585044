// The virtual pointer, the pointer subcommands and the left-button holder.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "input/pointer_space.h"
#include "output.h"
#include "wayland.h"

struct wl_event_queue;
struct zwlr_virtual_pointer_v1;

namespace paneweld {

enum class MouseButton : uint32_t { Left = 0, Right = 1, Middle = 2 };

inline constexpr uint32_t BTN_LEFT_CODE = 272;  // evdev BTN_LEFT; right and middle follow
inline constexpr double SCROLL_STEP = 15.0;
inline constexpr uint64_t CLICK_INTERVAL_MS = 50;
inline constexpr uint64_t DRAG_STEP_DELAY_MS = 8;

inline uint32_t button_code(MouseButton button) {
  return BTN_LEFT_CODE + static_cast<uint32_t>(button);
}

struct VirtualPointer {
  zwlr_virtual_pointer_v1* pointer = nullptr;
  PointerSpace space;
};

// Creates a seatless virtual pointer on `queue`, in the space of every screen.
Result<VirtualPointer> open_virtual_pointer(WaylandSession& session, wl_event_queue* queue);

// One motion_absolute to global (x, y), clamped into the space; the caller sends the frame.
void send_motion(const VirtualPointer& pointer, int32_t x, int32_t y);
// One button request followed by its frame.
void send_button(const VirtualPointer& pointer, uint32_t code, bool pressed);

Result<PointerResult> pointer_move(WaylandSession& session, int32_t x, int32_t y);
Result<PointerResult> pointer_click(WaylandSession& session, int32_t x, int32_t y,
                                    MouseButton button, uint32_t count,
                                    const std::vector<std::string>& modifiers);
Result<PointerResult> pointer_scroll(WaylandSession& session, int32_t x, int32_t y, double dx,
                                     double dy);
Result<DragResult> pointer_drag(WaylandSession& session, int32_t from_x, int32_t from_y,
                                int32_t to_x, int32_t to_y);

// The left-button holder's subcommands (input/holder.cpp).
Result<MouseButtonResult> left_mouse_down(WaylandSession& session);
MouseButtonResult left_mouse_up(WaylandSession& session);

}  // namespace paneweld
