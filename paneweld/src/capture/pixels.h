// Pixels in memory: views over a captured frame, image fitting and box downscaling.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>

#include "output_transform.h"

namespace paneweld {

// Byte offsets of the colour channels within one pixel.
struct PixelLayout {
  uint8_t r, g, b;
};

// The 4-byte wl_shm formats a capture can read; nullopt for any other format code.
std::optional<PixelLayout> shm_pixel_layout(uint32_t format);

inline constexpr PixelLayout RGB_LAYOUT = {0, 1, 2};

// Pixels somewhere in memory as the display shows them: pixel (x, y) lies at
// top + y * row_step + x * col_step. One of the two steps is plus or minus pixel_bytes:
// the display's rows, or its columns, run along rows in memory, in either direction. So
// a bottom-up buffer, an output turned or mirrored, and a crop of any of them are all the
// same view with other steps, a moved start or a smaller size.
struct PixelView {
  const uint8_t* top = nullptr;  // the top-left pixel
  ptrdiff_t row_step = 0;        // bytes from a pixel to the one below it
  ptrdiff_t col_step = 3;        // bytes from a pixel to the one right of it
  uint32_t pixel_bytes = 3;
  PixelLayout layout = RGB_LAYOUT;
  uint32_t width = 0;
  uint32_t height = 0;

  const uint8_t* pixel(uint32_t x, uint32_t y) const {
    return top + static_cast<ptrdiff_t>(y) * row_step + static_cast<ptrdiff_t>(x) * col_step;
  }
  // Each row lies left to right in memory, the pixels of row(y) following its first.
  bool rows_in_order() const { return col_step == static_cast<ptrdiff_t>(pixel_bytes); }
  const uint8_t* row(uint32_t y) const { return top + static_cast<ptrdiff_t>(y) * row_step; }
};

// A shm buffer of `height` rows `stride` bytes apart as the output shows it: rows
// bottom-up when `y_invert`, then turned and mirrored by the output's transform.
PixelView shm_view(const uint8_t* data, uint32_t width, uint32_t height, uint32_t stride,
                   PixelLayout layout, bool y_invert, OutputTransform transform);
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
// order and go to `sink` top to bottom. The source is read in place, once, along its rows
// in memory. When the display's rows are memory rows (either way round), each shrunk row
// goes to the sink as soon as it is made and nothing holds the image, so a view of the
// compositor's buffer goes through the filter into the encoder in one pass. When they are
// memory columns (a quarter turn), the boxes are summed in memory order all the same and
// only the shrunk image is held, to be handed over in display rows. False when the sink
// stopped it.
bool downscale_box_average(const PixelView& view, uint32_t target_width, uint32_t target_height,
                           const RowSink& sink);

}  // namespace paneweld
