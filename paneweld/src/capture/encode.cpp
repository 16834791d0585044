#include "capture/encode.h"

#include <turbojpeg.h>

#include <memory>
#include <vector>

namespace paneweld {

namespace {

constexpr const char* kJpegContext = "failed to JPEG-encode screenshot";

struct TjHandleCloser {
  void operator()(void* handle) const { tjDestroy(handle); }
};
struct TjBufferFree {
  void operator()(unsigned char* buffer) const { tjFree(buffer); }
};

Result<std::string> encode_jpeg(const std::vector<uint8_t>& rgb, uint32_t width, uint32_t height) {
  std::unique_ptr<void, TjHandleCloser> handle(tjInitCompress());
  if (!handle) return errorchain::fail(ErrorChain(tjGetErrorStr2(nullptr)).context(kJpegContext));
  unsigned char* out = nullptr;
  unsigned long size = 0;
  int rc =
      tjCompress2(handle.get(), rgb.data(), static_cast<int>(width), 0, static_cast<int>(height),
                  TJPF_RGB, &out, &size, TJSAMP_420, JPEG_QUALITY, 0);
  std::unique_ptr<unsigned char, TjBufferFree> owned(out);
  if (rc != 0)
    return errorchain::fail(ErrorChain(tjGetErrorStr2(handle.get())).context(kJpegContext));
  return std::string(reinterpret_cast<const char*>(out), size);
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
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
  std::vector<uint8_t> rgb = target_width == image.width && target_height == image.height
                                 ? convert_to_rgb(image)
                                 : downscale_box_average(image, target_width, target_height);
  auto jpeg = encode_jpeg(rgb, target_width, target_height);
  if (!jpeg) return std::unexpected(std::move(jpeg.error()));
  return EncodedImage{base64_encode(*jpeg), target_width, target_height};
}

}  // namespace paneweld
