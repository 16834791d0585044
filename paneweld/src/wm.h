// Toplevel windows through foreign-toplevel management or the ext toplevel list.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "output.h"
#include "wayland.h"

namespace paneweld {

Result<std::vector<WindowInfo>> list_windows(WaylandSession& session);
Result<std::optional<AppInfo>> frontmost_app(WaylandSession& session);
Result<JsonValue> activate_window(WaylandSession& session, const std::string& window);

}  // namespace paneweld
