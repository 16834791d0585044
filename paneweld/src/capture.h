// Screen capture through screencopy, and the screenshot and zoom images made from it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "output.h"
#include "wayland.h"

namespace paneweld {

struct ZoomRegion {
  int32_t x = 0;
  int32_t y = 0;
  int32_t w = 0;
  int32_t h = 0;
};

Result<ScreenshotResult> screenshot(WaylandSession& session,
                                    const std::optional<std::string>& display);
Result<EncodedImage> zoom(WaylandSession& session, const std::optional<std::string>& display,
                          const ZoomRegion& region);

}  // namespace paneweld
