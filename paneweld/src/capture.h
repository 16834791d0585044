// The screenshot and zoom operations: pick a display, capture it, crop, shrink, encode.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "output.h"
#include "wayland.h"

namespace paneweld {

// In logical pixels relative to the display's own top-left corner.
struct ZoomRegion {
  int32_t x = 0;
  int32_t y = 0;
  int32_t w = 0;
  int32_t h = 0;
};

// Image columns [x0, x1) and rows [y0, y1).
struct CropBox {
  uint32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};

Result<ScreenshotResult> screenshot(WaylandSession& session,
                                    const std::optional<std::string>& display);
Result<EncodedImage> zoom(WaylandSession& session, const std::optional<std::string>& display,
                          const ZoomRegion& region);

// The pixels of a captured image that a zoom region covers: the region is scaled by
// frame size over logical size and clipped to the image.
Result<CropBox> zoom_crop(const ZoomRegion& region, const Geometry& screen, uint32_t frame_width,
                          uint32_t frame_height, uint32_t image_width, uint32_t image_height);

}  // namespace paneweld
