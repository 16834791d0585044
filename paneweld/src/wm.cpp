#include "wm.h"

namespace paneweld {

Result<std::vector<WindowInfo>> list_windows(WaylandSession&) {
  return errorchain::fail("windows: not built yet");
}
Result<std::optional<AppInfo>> frontmost_app(WaylandSession&) {
  return errorchain::fail("frontmost-app: not built yet");
}
Result<JsonValue> activate_window(WaylandSession&, const std::string&) {
  return errorchain::fail("activate-window: not built yet");
}

}  // namespace paneweld
