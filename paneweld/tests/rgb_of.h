// Test helper: the pixels of a view as tightly packed RGB, read the plain way.
#pragma once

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

}  // namespace paneweld
