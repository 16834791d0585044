// JPEG and Base64 encoding of screen images.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "capture/pixels.h"
#include "output.h"

namespace paneweld {

// The view at target_width x target_height (shrunk by box averaging unless the size
// is already that), as a quality-75 JPEG in standard Base64.
Result<EncodedImage> encode_jpeg_base64(const PixelView& image, uint32_t target_width,
                                        uint32_t target_height);

// The view as a quality-75 JPEG file, read in place.
Result<std::string> encode_jpeg(const PixelView& image);

// Standard alphabet with "=" padding and no line breaks.
std::string base64_encode(std::string_view bytes);

}  // namespace paneweld
