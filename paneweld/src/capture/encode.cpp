/*
 * Turns pixel views into JPEG files through JpegWriter and then into Base64 text. encode_rows is
 * the shared path: it either feeds rows straight from the view or streams each row from the box
 * filter into the writer. encode_jpeg uses it at the view's own size, and encode_jpeg_base64 uses
 * it at a target size and then Base64-encodes the file.
 */
#include "capture/encode.h"

#include <algorithm>
#include <optional>

#include "capture/jpeg.h"

namespace paneweld {

namespace {

constexpr const char* kJpegContext = "failed to JPEG-encode screenshot";

// The view at width x height: straight from memory when its rows lie there in order at
// that size, else each row from the box filter as it is made.
Result<std::string> encode_rows(const PixelView& image, uint32_t width, uint32_t height) {
  JpegWriter jpeg;
  auto failed = [](ErrorChain e) { return std::unexpected(std::move(e).context(kJpegContext)); };
  // Rows go in directly only when no resizing is needed and the view reports its rows laid out in
  // order.
  const bool direct = width == image.width && height == image.height && image.rows_in_order();
  // downscale_box_average raises zero targets to 1 the same way, so the size in the JPEG header
  // matches the rows it emits.
  if (!direct) width = std::max(width, 1u), height = std::max(height, 1u);
  if (auto started = jpeg.start(width, height, image.pixel_bytes, image.layout); !started)
    return failed(std::move(started.error()));
  if (direct) {
    for (uint32_t y = 0; y < height; ++y)
      if (auto row = jpeg.write_row(image.row(y)); !row) return failed(std::move(row.error()));
  } else {
    std::optional<ErrorChain> row_error;
    // The sink can only return a bool, so the writer's error is kept aside. Returning false stops
    // the filter at the first failed row.
    downscale_box_average(image, width, height, [&](const uint8_t* row) {
      auto written = jpeg.write_row(row);
      if (!written) row_error = std::move(written.error());
      return written.has_value();
    });
    if (row_error) return failed(std::move(*row_error));
  }
  auto file = jpeg.finish();
  if (!file) return failed(std::move(file.error()));
  return file;
}

}  // namespace

Result<std::string> encode_jpeg(const PixelView& image) {
  return encode_rows(image, image.width, image.height);
}

std::string base64_encode(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // ceil(n / 3) * 4 characters, prefilled with '=' so padding needs no writes. Four bytes give 8
  // characters, and the one leftover byte fills o[0] and o[1], leaving "==".
  std::string out((bytes.size() + 2) / 3 * 4, '=');
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t full = bytes.size() / 3 * 3;
  char* o = out.data();
  for (size_t i = 0; i < full; i += 3, o += 4) {
    uint32_t v = uint32_t{in[i]} << 16 | uint32_t{in[i + 1]} << 8 | in[i + 2];
    o[0] = kAlphabet[v >> 18];
    o[1] = kAlphabet[(v >> 12) & 63];
    o[2] = kAlphabet[(v >> 6) & 63];
    o[3] = kAlphabet[v & 63];
  }
  size_t rest = bytes.size() - full;
  if (rest > 0) {
    uint32_t v = uint32_t{in[full]} << 16;
    if (rest == 2) v |= uint32_t{in[full + 1]} << 8;
    o[0] = kAlphabet[v >> 18];
    o[1] = kAlphabet[(v >> 12) & 63];
    if (rest == 2) o[2] = kAlphabet[(v >> 6) & 63];
  }
  return out;
}

Result<EncodedImage> encode_jpeg_base64(const PixelView& image, uint32_t target_width,
                                        uint32_t target_height) {
  auto jpeg = encode_rows(image, target_width, target_height);
  if (!jpeg) return std::unexpected(std::move(jpeg.error()));
  // The reported size is raised to 1 just as encode_rows raises it, so it matches the encoded
  // image.
  return EncodedImage{base64_encode(*jpeg), std::max(target_width, 1u),
                      std::max(target_height, 1u)};
}

}  // namespace paneweld
