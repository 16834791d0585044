/*
 * Screenshot and zoom both start with capture_display: it lists the session's outputs, picks one
 * by the optional display name, and captures that output's image along with its ScreenInfo. Any
 * failed step returns that step's error unchanged. screenshot fits the whole image to the size
 * limit, encodes it, and reports the encoded size next to the display's logical geometry. zoom
 * rejects empty regions, maps the logical region to image pixels with zoom_crop, and encodes only
 * that crop.
 */
#include "capture.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "capture/encode.h"
#include "capture/pixels.h"
#include "capture/screencopy.h"
#include "screens.h"

namespace paneweld {

namespace {

// Keeps the display's logical geometry next to its pixels, so a region given in one can be mapped
// onto the other.
struct SelectedScreen {
  ScreenInfo screen;
  CapturedImage image;
};

// An error from enumeration or selection returns before capture_output_image runs, so nothing is
// captured for an unknown display.
Result<SelectedScreen> capture_display(WaylandSession& session,
                                       const std::optional<std::string>& display) {
  auto entries = enumerate_outputs(session);
  if (!entries) return std::unexpected(std::move(entries.error()));
  auto selected = select_display(*entries, display);
  if (!selected) return std::unexpected(std::move(selected.error()));
  ScreenInfo screen = screen_info_from_output(selected->info, true);
  auto image = capture_output_image(session, selected->info.global_name);
  if (!image) return std::unexpected(std::move(image.error()));
  return SelectedScreen{std::move(screen), std::move(*image)};
}

Result<EncodedImage> fit_and_encode(const PixelView& image) {
  auto [width, height] = fit_image_size(image.width, image.height);
  return encode_jpeg_base64(image, width, height);
}

// NaN becomes 0, and values beyond the int32 range saturate instead of overflowing the cast: 3e9
// gives 2147483647.
int32_t round_to_i32(double v) {
  if (std::isnan(v)) return 0;
  v = std::round(v);
  if (v <= std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  if (v >= std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(v);
}

}  // namespace

Result<ScreenshotResult> screenshot(WaylandSession& session,
                                    const std::optional<std::string>& display) {
  auto captured = capture_display(session, display);
  if (!captured) return std::unexpected(std::move(captured.error()));
  auto encoded = fit_and_encode(captured->image.pixels);
  if (!encoded) return std::unexpected(std::move(encoded.error()));
  const ScreenInfo& screen = captured->screen;
  ScreenshotResult result;
  result.base64 = std::move(encoded->base64);
  result.width = encoded->width;
  result.height = encoded->height;
  // A negative logical size becomes 0 rather than wrapping to a huge unsigned value.
  result.display_width = static_cast<uint32_t>(std::max(screen.geometry.width, 0));
  result.display_height = static_cast<uint32_t>(std::max(screen.geometry.height, 0));
  result.display_id = screen.id;
  result.origin_x = screen.geometry.x;
  result.origin_y = screen.geometry.y;
  return result;
}

Result<CropBox> zoom_crop(const ZoomRegion& region, const Geometry& screen, uint32_t frame_width,
                          uint32_t frame_height, uint32_t image_width, uint32_t image_height) {
  // Frame pixels per logical pixel, with a logical size of 0 or less treated as 1. For example, a
  // 1920-wide display captured 3840 wide gives fx = 2.0, so x = 100, w = 50 becomes px = 200, pw =
  // 100.
  const double fx = static_cast<double>(frame_width) / std::max(screen.width, 1);
  const double fy = static_cast<double>(frame_height) / std::max(screen.height, 1);
  // A region starting off the display's top-left moves onto it and keeps its size.
  const int64_t px = round_to_i32(std::max(region.x, 0) * fx);
  const int64_t py = round_to_i32(std::max(region.y, 0) * fy);
  const int64_t pw = round_to_i32(region.w * fx);
  const int64_t ph = round_to_i32(region.h * fy);
  const int64_t x0 = std::max<int64_t>(px, 0);
  const int64_t y0 = std::max<int64_t>(py, 0);
  // Only the far edge needs clipping. A region lying wholly past the image, such as px = 4000 on a
  // 3840-wide image, clamps x1 to 3840, which is at most x0, and is rejected below.
  const int64_t x1 = std::clamp<int64_t>(px + pw, 0, image_width);
  const int64_t y1 = std::clamp<int64_t>(py + ph, 0, image_height);
  if (x1 <= x0 || y1 <= y0)
    return errorchain::fail("zoom region does not intersect the captured output");
  return CropBox{static_cast<uint32_t>(x0), static_cast<uint32_t>(y0), static_cast<uint32_t>(x1),
                 static_cast<uint32_t>(y1)};
}

Result<EncodedImage> zoom(WaylandSession& session, const std::optional<std::string>& display,
                          const ZoomRegion& region) {
  // Checked before capturing, so an empty region costs no capture.
  if (region.w <= 0 || region.h <= 0)
    return errorchain::fail("zoom region must have positive width and height");
  auto captured = capture_display(session, display);
  if (!captured) return std::unexpected(std::move(captured.error()));
  const CapturedImage& image = captured->image;
  auto crop = zoom_crop(region, captured->screen.geometry, image.frame_width, image.frame_height,
                        image.pixels.width, image.pixels.height);
  if (!crop) return std::unexpected(std::move(crop.error()));
  // crop_view points into the captured pixels, so encoding must finish while captured is still in
  // scope.
  return fit_and_encode(crop_view(image.pixels, crop->x0, crop->y0, crop->x1, crop->y1));
}

}  // namespace paneweld
