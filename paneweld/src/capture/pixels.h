// Pixels in memory: views over a captured frame, image fitting and box downscaling.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>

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
// The columns [x0, x1) and rows [y0, y1) of `view`; the caller keeps them inside it.
PixelView crop_view(const PixelView& view, uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1);

// The size an image is shrunk to: at most 1568 on the long edge and about 1,150,000
// pixels, never enlarged.
std::pair<uint32_t, uint32_t> fit_image_size(uint32_t width, uint32_t height);

// Receives the rows of a shrunk image, top to bottom; returning false stops the shrink.
using RowSink = std::function<bool(const uint8_t* row)>;

// `view` area-averaged down to target_width x target_height (each at least 1), each
// channel the truncated mean over its box; neighbouring boxes share the source row or
// column that straddles their boundary. Output rows keep the view's pixel size and byte
// order and go to `sink` top to bottom as soon as each is made: the source is read in
// place and nothing holds the whole image, so a view of the compositor's buffer goes
// through the filter into the encoder in one pass. False when the sink stopped it.
bool downscale_box_average(const PixelView& view, uint32_t target_width, uint32_t target_height,
                           const RowSink& sink);

}  // namespace paneweld
