// The bytes the fake compositor copies into a screencopy buffer, padding included.
#pragma once

#include <cstdint>

namespace fake {

inline uint8_t pattern_byte(uint32_t row, uint32_t byte_in_row) {
  return static_cast<uint8_t>(row * 13 + byte_in_row * 7 + 1);
}

}  // namespace fake
