// Test helpers: views of plain RGB, and any view or shrink result read back as RGB.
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
      const uint8_t* p = view.row(y) + size_t{x} * view.pixel_bytes;
      rgb.insert(rgb.end(), {p[view.layout.r], p[view.layout.g], p[view.layout.b]});
    }
  return rgb;
}

inline PixelView rgb_view(const uint8_t* rgb, uint32_t width, uint32_t height) {
  return PixelView{rgb, static_cast<ptrdiff_t>(width) * 3, 3, RGB_LAYOUT, width, height};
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
  shrunk.width = std::max(width, 1u);
  shrunk.height = std::max(height, 1u);
  return rgb_of(shrunk);
}

}  // namespace paneweld
