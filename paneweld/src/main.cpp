// Entry of paneweld: parse, run one subcommand, print its record, map the outcome to a status.
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "capture.h"
#include "cli.h"
#include "input/keyboard.h"
#include "input/pointer.h"
#include "input/stop_signals.h"
#include "output.h"
#include "screens.h"
#include "wayland.h"
#include "wm.h"
#include "write_all.h"

namespace paneweld {
namespace {

constexpr int EXIT_CODE_OK = 0;
constexpr int EXIT_CODE_ERROR = 1;

// Connects, then runs `op` on the session. The session outlives whatever `op` built and
// printed, and is released when this returns.
template <class Op>
Result<void> connected(Op op) {
  Result<WaylandSession> session = connect_wayland();
  if (!session) return std::unexpected(std::move(session.error()));
  return op(*session);
}

template <class T, class Print>
Result<void> print(Result<T> record, Print print_record) {
  if (!record) return std::unexpected(std::move(record.error()));
  return print_record(*record);
}

Result<MouseButton> mouse_button(const std::string& text) {
  if (text == "left") return MouseButton::Left;
  if (text == "right") return MouseButton::Right;
  if (text == "middle") return MouseButton::Middle;
  return errorchain::fail("unsupported mouse button: " + text);
}

Result<void> execute(const cli::Doctor&) {
  return connected([](WaylandSession& s) { return print_doctor_report(build_doctor_report(s)); });
}

Result<void> execute(const cli::Screens&) {
  return connected([](WaylandSession& s) { return print(list_screens(s), print_screens); });
}

Result<void> execute(const cli::Windows&) {
  return connected([](WaylandSession& s) { return print(list_windows(s), print_windows); });
}

Result<void> execute(const cli::CursorPosition&) {
  return errorchain::fail(
      "cursor-position is not available on Wayland (no protocol exposes the global pointer)");
}

Result<void> execute(const cli::FrontmostApp&) {
  return connected([](WaylandSession& s) { return print(frontmost_app(s), print_app_info); });
}

Result<void> execute(const cli::AppUnderPoint&) {
  // No protocol tells which window is under a point; the answer is always "none".
  return connected([](WaylandSession&) { return print_app_info(std::nullopt); });
}

Result<void> execute(const cli::ActivateWindow& c) {
  return connected(
      [&](WaylandSession& s) { return print(activate_window(s, c.window), print_json_value); });
}

Result<void> execute(const cli::Screenshot& c) {
  return connected(
      [&](WaylandSession& s) { return print(screenshot(s, c.display), print_screenshot_result); });
}

Result<void> execute(const cli::Zoom& c) {
  return connected([&](WaylandSession& s) {
    return print(zoom(s, c.display, ZoomRegion{c.x, c.y, c.w, c.h}), print_encoded_image);
  });
}

Result<void> execute(const cli::PointerMove& c) {
  return connected(
      [&](WaylandSession& s) { return print(pointer_move(s, c.x, c.y), print_pointer_result); });
}

Result<void> execute(const cli::PointerClick& c) {
  return connected([&](WaylandSession& s) -> Result<void> {
    // The name is judged only once the compositor is reachable.
    Result<MouseButton> button = mouse_button(c.button);
    if (!button) return std::unexpected(std::move(button.error()));
    return print(pointer_click(s, c.x, c.y, *button, c.count, c.modifiers), print_pointer_result);
  });
}

Result<void> execute(const cli::PointerScroll& c) {
  return connected([&](WaylandSession& s) {
    return print(pointer_scroll(s, c.x, c.y, c.dx, c.dy), print_pointer_result);
  });
}

Result<void> execute(const cli::PointerDrag& c) {
  return connected([&](WaylandSession& s) {
    return print(pointer_drag(s, c.from_x, c.from_y, c.to_x, c.to_y), print_drag_result);
  });
}

Result<void> execute(const cli::LeftMouseDown&) {
  return connected(
      [](WaylandSession& s) { return print(left_mouse_down(s), print_mouse_button_result); });
}

Result<void> execute(const cli::LeftMouseUp&) {
  return connected([](WaylandSession& s) { return print_mouse_button_result(left_mouse_up(s)); });
}

Result<void> execute(const cli::KeySequence& c) {
  return connected([&](WaylandSession& s) {
    return print(key_sequence(s, c.keys, c.repeat), print_key_result);
  });
}

Result<void> execute(const cli::Type& c) {
  return connected([&](WaylandSession& s) {
    return print(type_text(s, c.text, c.delay_ms), print_type_result);
  });
}

Result<void> execute(const cli::HoldKey& c) {
  return connected([&](WaylandSession& s) {
    return print(hold_key(s, c.keys, c.duration_ms), print_key_result);
  });
}

Result<void> execute(const cli::SessionStart&) {
  json::Object result;
  result["ok"] = true;
  result["session"] = "noop";
  return print_json_value(JsonValue(std::move(result)));
}

Result<void> execute(const cli::SessionEnd&) {
  json::Object result;
  result["ok"] = true;
  result["ended"] = true;
  return print_json_value(JsonValue(std::move(result)));
}

Result<void> run(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  std::variant<Cli, ParseExit> parsed = parse_cli(args);
  if (auto* exit = std::get_if<ParseExit>(&parsed)) exit->exit();
  return std::visit([](const auto& command) { return execute(command); },
                    std::get<Cli>(parsed).command);
}

void write_stderr(const std::string& text) {
  // Nowhere left to report a failure of this; the status still says the run failed.
  (void)write_all(STDERR_FILENO, text);
}

}  // namespace
}  // namespace paneweld

int main(int argc, char** argv) {
  paneweld::Result<void> result = paneweld::run(argc, argv);
  // A run that a stop signal ended has let go of what it held, and ends by that signal,
  // as a run holding nothing would have at once.
  paneweld::end_by_caught_stop_signal();
  if (result) return paneweld::EXIT_CODE_OK;
  // Messages carry arguments and compositor texts; escaped, they keep to one line.
  paneweld::write_stderr(paneweld::printable(result.error().join(": ")) + "\n");
  return paneweld::EXIT_CODE_ERROR;
}
