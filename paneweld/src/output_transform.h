// wl_output's transform: how an output's frames hold what its display shows.
#pragma once

#include <cstdint>
#include <optional>

namespace paneweld {

// wl_output's transform values: how the output's frames hold what the display shows,
// turned counter-clockwise by quarter turns, the flipped ones mirrored about the vertical
// axis first.
enum class OutputTransform : uint8_t {
  Normal = 0,
  Rotate90,
  Rotate180,
  Rotate270,
  Flipped,
  Flipped90,
  Flipped180,
  Flipped270,
};

// The protocol value as a transform; nullopt for a value the protocol does not define.
constexpr std::optional<OutputTransform> output_transform(int32_t value) {
  if (value < 0 || value > 7) return std::nullopt;
  return static_cast<OutputTransform>(value);
}

// A quarter turn either way: the display's width is the frame's height.
constexpr bool swaps_axes(OutputTransform transform) {
  return (static_cast<uint8_t>(transform) & 1) != 0;
}

}  // namespace paneweld
