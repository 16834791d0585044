// Pixels in memory: views over a captured frame, RGB conversion, box downscaling.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace paneweld {

// Byte offsets of the colour channels within one pixel.
struct PixelLayout {
  uint8_t r, g, b;
};

// The 4-byte wl_shm formats a capture can read; nullopt for any other format code.
std::optional<PixelLayout> shm_pixel_layout(uint32_t format);

inline constexpr PixelLayout RGB_LAYOUT = {0, 1, 2};

// Rows of pixels somewhere in memory, top row first. A negative `row_step` walks a
// bottom-up buffer; a crop is the same view with a moved start and a smaller size.
struct PixelView {
  const uint8_t* top = nullptr;  // first pixel of the top row
  ptrdiff_t row_step = 0;        // bytes from one row to the next one down
  uint32_t pixel_bytes = 3;
  PixelLayout layout = RGB_LAYOUT;
  uint32_t width = 0;
  uint32_t height = 0;

  const uint8_t* row(uint32_t y) const { return top + static_cast<ptrdiff_t>(y) * row_step; }
};

// A view of a shm buffer of `height` rows `stride` bytes apart.
PixelView shm_view(const uint8_t* data, uint32_t width, uint32_t height, uint32_t stride,
                   PixelLayout layout, bool y_invert);
// A view of tightly packed RGB.
PixelView rgb_view(const uint8_t* rgb, uint32_t width, uint32_t height);
// The columns [x0, x1) and rows [y0, y1) of `view`; the caller keeps them inside it.
PixelView crop_view(const PixelView& view, uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1);

// Tightly packed RGB of the whole view: width * height * 3 bytes, rows top-down.
std::vector<uint8_t> convert_to_rgb(const PixelView& view);

// The size an image is shrunk to: at most 1568 on the long edge and about 1,150,000
// pixels, never enlarged.
std::pair<uint32_t, uint32_t> fit_image_size(uint32_t width, uint32_t height);

// Area-averaged RGB of `view` at target_width x target_height. Neighbouring boxes share
// the source row or column that straddles their boundary. Reads each source row in
// place, so a view of the compositor's buffer is converted and shrunk in one pass.
std::vector<uint8_t> downscale_box_average(const PixelView& view, uint32_t target_width,
                                           uint32_t target_height);

}  // namespace paneweld
