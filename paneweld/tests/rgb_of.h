// Test helpers: views of plain RGB, any view or shrink result read back as RGB, and what
// the display shows of a frame.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "capture/pixels.h"

namespace paneweld {

inline std::vector<uint8_t> rgb_of(const PixelView& view) {
  std::vector<uint8_t> rgb;
  rgb.reserve(size_t{view.width} * view.height * 3);
  for (uint32_t y = 0; y < view.height; ++y)
    for (uint32_t x = 0; x < view.width; ++x) {
      const uint8_t* p = view.pixel(x, y);
      rgb.insert(rgb.end(), {p[view.layout.r], p[view.layout.g], p[view.layout.b]});
    }
  return rgb;
}

inline PixelView rgb_view(const uint8_t* rgb, uint32_t width, uint32_t height) {
  return PixelView{rgb, static_cast<ptrdiff_t>(width) * 3, 3, 3, RGB_LAYOUT, width, height};
}

// The shrunk image as RGB, collected from its rows.
inline std::vector<uint8_t> shrunk_rgb(const PixelView& view, uint32_t width, uint32_t height) {
  std::vector<uint8_t> bytes;
  size_t row_bytes = size_t{std::max(width, 1u)} * view.pixel_bytes;
  downscale_box_average(view, width, height, [&](const uint8_t* row) {
    bytes.insert(bytes.end(), row, row + row_bytes);
    return true;
  });
  PixelView shrunk = view;
  shrunk.top = bytes.data();
  shrunk.row_step = static_cast<ptrdiff_t>(row_bytes);
  shrunk.col_step = view.pixel_bytes;
  shrunk.width = std::max(width, 1u);
  shrunk.height = std::max(height, 1u);
  return rgb_of(shrunk);
}

// What the display shows of a frame (w x h, RGB): the frame holds the display turned
// counter-clockwise by quarter turns after a mirror for the flipped transforms, so the
// display is the frame turned clockwise as often, then mirrored.
inline std::vector<uint8_t> ref_turn(std::vector<uint8_t> rgb, uint32_t w, uint32_t h,
                                     OutputTransform transform) {
  auto at = [](std::vector<uint8_t>& v, uint32_t width, uint32_t x, uint32_t y) {
    return &v[(size_t{y} * width + x) * 3];
  };
  const int t = static_cast<int>(transform);
  for (int turn = 0; turn < t % 4; ++turn) {
    // Clockwise: the frame's bottom row becomes the left column.
    std::vector<uint8_t> out(rgb.size());
    for (uint32_t y = 0; y < h; ++y)
      for (uint32_t x = 0; x < w; ++x) std::copy_n(at(rgb, w, x, y), 3, at(out, h, h - 1 - y, x));
    rgb.swap(out);
    std::swap(w, h);
  }
  if (t >= 4)
    for (uint32_t y = 0; y < h; ++y)
      for (uint32_t x = 0; x < w / 2; ++x)
        std::swap_ranges(at(rgb, w, x, y), at(rgb, w, x, y) + 3, at(rgb, w, w - 1 - x, y));
  return rgb;
}

inline constexpr OutputTransform kTransforms[] = {
    OutputTransform::Normal,     OutputTransform::Rotate90,   OutputTransform::Rotate180,
    OutputTransform::Rotate270,  OutputTransform::Flipped,    OutputTransform::Flipped90,
    OutputTransform::Flipped180, OutputTransform::Flipped270,
};

}  // namespace paneweld
