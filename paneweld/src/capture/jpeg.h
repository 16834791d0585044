// A JPEG encoder fed one row at a time, so pixels go from wherever they are straight in.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "capture/pixels.h"
#include "output.h"

namespace paneweld {

inline constexpr int JPEG_QUALITY = 75;

class JpegWriter {
 public:
  JpegWriter();
  ~JpegWriter();
  JpegWriter(const JpegWriter&) = delete;
  JpegWriter& operator=(const JpegWriter&) = delete;

  // A width x height image at quality 75 whose rows hold `pixel_bytes` bytes per pixel
  // (3 or 4) with the colour channels at `layout`.
  Result<void> start(uint32_t width, uint32_t height, uint32_t pixel_bytes, PixelLayout layout);
  // The next row, top to bottom.
  Result<void> write_row(const uint8_t* row);
  // The JPEG file, once every row is written.
  Result<std::string> finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace paneweld
