// Toplevel windows through foreign-toplevel management or the ext toplevel list.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "output.h"
#include "toplevels.h"
#include "wayland.h"

namespace paneweld {

inline constexpr std::string_view DESKTOP_SUFFIX = ".desktop";

Result<std::vector<WindowInfo>> list_windows(WaylandSession& session);
Result<std::optional<AppInfo>> frontmost_app(WaylandSession& session);
Result<JsonValue> activate_window(WaylandSession& session, const std::string& window);

WindowInfo window_info_from_toplevel(const ToplevelWindow& toplevel);
std::vector<WindowInfo> collect_window_infos(const std::vector<ToplevelWindow>& toplevels);

// The application of the first activated toplevel, else of the first one; absent when
// there are none or when neither its app_id nor its id names anything.
std::optional<AppInfo> app_info_of_frontmost(const std::vector<ToplevelWindow>& toplevels);

}  // namespace paneweld
