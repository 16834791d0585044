#include "input/pointer.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>

#include <wayland-client.h>

#include "input/keyboard.h"
#include "input/pacer.h"
#include "input/stop_signals.h"
#include "input/timing.h"
#include "screens.h"
#include "wlr-virtual-pointer-unstable-v1-client-protocol.h"

namespace paneweld {

namespace {

constexpr uint32_t KEY_STATE_PRESSED = 1;
constexpr uint32_t KEY_STATE_RELEASED = 0;
constexpr uint32_t kAxisVertical = 0;
constexpr uint32_t kAxisHorizontal = 1;

void send_frame(const VirtualPointer& p) {
  zwlr_virtual_pointer_v1_frame(p.pointer);
}

// `count` axis events of one step each, every one followed by its frame.
Result<void> send_scroll(const VirtualPointer& p, Pacer& pacer, uint32_t axis, double amount) {
  const uint32_t count = scroll_event_count(amount);
  const wl_fixed_t step = wl_fixed_from_double(amount > 0 ? SCROLL_STEP : -SCROLL_STEP);
  for (uint32_t i = 0; i < count; ++i) {
    zwlr_virtual_pointer_v1_axis(p.pointer, event_time_ms(), axis, step);
    send_frame(p);
    if (auto sent = pacer.sent(2); !sent) return sent;
    if (auto paced = pacer.pace(); !paced) return paced;
  }
  return {};
}

// A motion to (x, y) and its frame.
Result<void> move_to(const VirtualPointer& p, Pacer& pacer, int32_t x, int32_t y) {
  send_motion(p, x, y);
  send_frame(p);
  return pacer.sent(2);
}

Result<void> press(const VirtualPointer& p, Pacer& pacer, uint32_t code, bool pressed) {
  send_button(p, code, pressed);
  return pacer.sent(2);
}

// The release of a button left down by a run that was stopped or failed, and a wait for
// the compositor; no signal or failure cuts it short, and a failure has nothing left to tell.
void let_go_of_button(const VirtualPointer& p, Pacer& pacer, uint32_t code) {
  StopSignalsHeldBack held_back;
  (void)press(p, pacer, code, false);
  (void)pacer.roundtrip();
}

PointerResult pointer_result(const char* action, int32_t x, int32_t y) {
  PointerResult r;
  r.action = action;
  r.x = x;
  r.y = y;
  return r;
}

}  // namespace

Result<VirtualPointer> open_virtual_pointer(WaylandSession& session, wl_event_queue* queue) {
  auto outputs = enumerate_outputs(session);
  if (!outputs) return std::unexpected(std::move(outputs.error()));
  if (outputs->empty()) return errorchain::fail("no outputs to derive a coordinate space from");
  std::vector<ScreenInfo> screens;
  screens.reserve(outputs->size());
  for (const OutputEntry& entry : *outputs)
    screens.push_back(screen_info_from_output(entry.info, false));
  auto space = pointer_space(screens);
  if (!space) return std::unexpected(std::move(space.error()));

  const auto& manager_global = session.globals().virtual_pointer;
  if (!manager_global)
    return errorchain::fail("compositor does not advertise zwlr_virtual_pointer_manager_v1");
  auto* manager = static_cast<zwlr_virtual_pointer_manager_v1*>(
      session.bind(*manager_global, &zwlr_virtual_pointer_manager_v1_interface,
                   VIRTUAL_POINTER_MANAGER_MAX_VERSION, queue));
  // No seat: the compositor puts the pointer on its default seat.
  zwlr_virtual_pointer_v1* pointer =
      zwlr_virtual_pointer_manager_v1_create_virtual_pointer(manager, nullptr);
  return VirtualPointer{pointer, *space};
}

void send_motion(const VirtualPointer& p, int32_t x, int32_t y) {
  const PointerSpace& space = p.space;
  zwlr_virtual_pointer_v1_motion_absolute(
      p.pointer, event_time_ms(), space_offset(x, space.x_origin, space.x_extent),
      space_offset(y, space.y_origin, space.y_extent), static_cast<uint32_t>(space.x_extent),
      static_cast<uint32_t>(space.y_extent));
}

void send_button(const VirtualPointer& p, uint32_t code, bool pressed) {
  zwlr_virtual_pointer_v1_button(p.pointer, event_time_ms(), code,
                                 pressed ? KEY_STATE_PRESSED : KEY_STATE_RELEASED);
  send_frame(p);
}

Result<PointerResult> pointer_move(WaylandSession& session, int32_t x, int32_t y) {
  wl_event_queue* queue = session.new_queue();
  auto pointer = open_virtual_pointer(session, queue);
  if (!pointer) return std::unexpected(std::move(pointer.error()));
  send_motion(*pointer, x, y);
  send_frame(*pointer);
  if (auto done = session.roundtrip(queue); !done)
    return std::unexpected(std::move(done.error()).context("pointer move roundtrip"));
  return pointer_result("move", x, y);
}

Result<PointerResult> pointer_click(WaylandSession& session, int32_t x, int32_t y,
                                    MouseButton button, uint32_t count,
                                    const std::vector<std::string>& modifiers) {
  count = std::max<uint32_t>(count, 1);
  // A click holds its button down, and its modifiers, if any, for the whole run.
  CatchStopSignals catching;
  // Held from before the pointer exists until after the click's roundtrip; dropping the
  // guard releases the keys on every way out.
  std::optional<ModifierGuard> held;
  if (!modifiers.empty()) {
    auto guard = press_modifiers(session, modifiers);
    if (!guard) return std::unexpected(std::move(guard.error()));
    held.emplace(std::move(*guard));
  }

  wl_event_queue* queue = session.new_queue();
  auto pointer = open_virtual_pointer(session, queue);
  if (!pointer) return std::unexpected(std::move(pointer.error()));
  Pacer pacer(session, queue, "pointer click roundtrip");
  const uint32_t code = button_code(button);
  auto click = [&]() -> Result<void> {
    if (auto moved = move_to(*pointer, pacer, x, y); !moved) return moved;
    for (uint32_t i = 0; i < count; ++i) {
      if (i > 0) {
        if (auto paused = pacer.pause(CLICK_INTERVAL_MS); !paused) return paused;
      }
      if (auto down = press(*pointer, pacer, code, true); !down) return down;
      if (auto up = press(*pointer, pacer, code, false); !up) return up;
      if (auto paced = pacer.pace(); !paced) return paced;
    }
    return pacer.roundtrip();
  };
  auto done = click();
  held.reset();
  if (!done) return std::unexpected(std::move(done.error()));
  return pointer_result("click", x, y);
}

Result<PointerResult> pointer_scroll(WaylandSession& session, int32_t x, int32_t y, double dx,
                                     double dy) {
  wl_event_queue* queue = session.new_queue();
  auto pointer = open_virtual_pointer(session, queue);
  if (!pointer) return std::unexpected(std::move(pointer.error()));
  Pacer pacer(session, queue, "pointer scroll roundtrip");
  auto scroll = [&]() -> Result<void> {
    if (auto moved = move_to(*pointer, pacer, x, y); !moved) return moved;
    if (auto v = send_scroll(*pointer, pacer, kAxisVertical, dy); !v) return v;
    if (auto h = send_scroll(*pointer, pacer, kAxisHorizontal, dx); !h) return h;
    return pacer.roundtrip();
  };
  if (auto done = scroll(); !done) return std::unexpected(std::move(done.error()));
  return pointer_result("scroll", x, y);
}

Result<DragResult> pointer_drag(WaylandSession& session, int32_t from_x, int32_t from_y,
                                int32_t to_x, int32_t to_y) {
  wl_event_queue* queue = session.new_queue();
  auto pointer = open_virtual_pointer(session, queue);
  if (!pointer) return std::unexpected(std::move(pointer.error()));
  Pacer pacer(session, queue, "pointer drag roundtrip");
  CatchStopSignals catching;
  bool pressed = false;
  auto drag = [&]() -> Result<void> {
    if (auto moved = move_to(*pointer, pacer, from_x, from_y); !moved) return moved;
    pressed = true;
    if (auto down = press(*pointer, pacer, BTN_LEFT_CODE, true); !down) return down;
    if (auto paused = pacer.pause(DRAG_STEP_DELAY_MS); !paused) return paused;
    for (uint32_t i = 1; i <= DRAG_STEPS; ++i) {
      if (auto moved =
              move_to(*pointer, pacer, drag_point(from_x, to_x, i), drag_point(from_y, to_y, i));
          !moved)
        return moved;
      if (auto paused = pacer.pause(DRAG_STEP_DELAY_MS); !paused) return paused;
    }
    // The end point once more, so the last motion before the release is exactly there.
    if (auto moved = move_to(*pointer, pacer, to_x, to_y); !moved) return moved;
    if (auto paused = pacer.pause(DRAG_STEP_DELAY_MS); !paused) return paused;
    pressed = false;
    if (auto up = press(*pointer, pacer, BTN_LEFT_CODE, false); !up) return up;
    return pacer.roundtrip();
  };
  if (auto done = drag(); !done) {
    // Stopped or failed with the button down: let go of it where the pointer is.
    if (pressed) let_go_of_button(*pointer, pacer, BTN_LEFT_CODE);
    return std::unexpected(std::move(done.error()));
  }
  return DragResult{"drag", from_x, from_y, to_x, to_y};
}

}  // namespace paneweld
