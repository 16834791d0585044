/*
 * Wraps libjpeg compression to memory behind start, write_row and finish, which are called in that
 * order. Any libjpeg error longjmps back to the setjmp in whichever method is running and comes
 * back as an error carrying libjpeg's formatted message. The destructor destroys the compressor
 * only if it was created, and frees the output buffer that jpeg_mem_dest filled.
 */
#include "capture/jpeg.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>

#include <jpeglib.h>

namespace paneweld {

namespace {

// libjpeg reports errors by calling error_exit, which must not return: it jumps back
// into the call that failed. Warnings are dropped rather than printed on stderr.
struct ErrorManager {
  jpeg_error_mgr base;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

void on_error(j_common_ptr info) {
  // Valid because base is the first member and start points info.err at it.
  auto* err = reinterpret_cast<ErrorManager*>(info->err);
  info->err->format_message(info, err->message);
  std::longjmp(err->jump, 1);
}

void on_message(j_common_ptr) {}

std::unexpected<ErrorChain> jpeg_failure(const char* message) {
  return std::unexpected(ErrorChain(message));
}

// Only three byte orders are accepted; anything else fails before libjpeg is touched.
std::optional<J_COLOR_SPACE> color_space(uint32_t pixel_bytes, PixelLayout at) {
  const bool rgb = at.r == 0 && at.g == 1 && at.b == 2;
  const bool bgr = at.r == 2 && at.g == 1 && at.b == 0;
  if (pixel_bytes == 3 && rgb) return JCS_EXT_RGB;
  if (pixel_bytes == 4 && rgb) return JCS_EXT_RGBX;
  if (pixel_bytes == 4 && bgr) return JCS_EXT_BGRX;
  return std::nullopt;
}

}  // namespace

struct JpegWriter::State {
  jpeg_compress_struct info{};
  ErrorManager err{};
  unsigned char* out = nullptr;
  unsigned long out_size = 0;
  bool created = false;
};

JpegWriter::JpegWriter() : state_(std::make_unique<State>()) {}

JpegWriter::~JpegWriter() {
  if (state_->created) jpeg_destroy_compress(&state_->info);
  std::free(state_->out);
}

Result<void> JpegWriter::start(uint32_t width, uint32_t height, uint32_t pixel_bytes,
                               PixelLayout layout) {
  State& s = *state_;
  auto space = color_space(pixel_bytes, layout);
  if (!space) return jpeg_failure("unsupported pixel layout");
  s.info.err = jpeg_std_error(&s.err.base);
  s.err.base.error_exit = on_error;
  s.err.base.output_message = on_message;
  // Armed before jpeg_create_compress so that failures in setup and start_compress land here.
  // created is set only after creation succeeds, so the destructor never destroys an uninitialised
  // compressor.
  if (setjmp(s.err.jump)) return jpeg_failure(s.err.message);
  jpeg_create_compress(&s.info);
  s.created = true;
  jpeg_mem_dest(&s.info, &s.out, &s.out_size);
  s.info.image_width = width;
  s.info.image_height = height;
  s.info.input_components = static_cast<int>(pixel_bytes);
  s.info.in_color_space = *space;
  jpeg_set_defaults(&s.info);
  jpeg_set_quality(&s.info, JPEG_QUALITY, TRUE);
  jpeg_start_compress(&s.info, TRUE);
  return {};
}

Result<void> JpegWriter::write_row(const uint8_t* row) {
  State& s = *state_;
  // Each call re-arms the jump, because the frame of an earlier setjmp has already returned and
  // jumping into it would be undefined.
  if (setjmp(s.err.jump)) return jpeg_failure(s.err.message);
  JSAMPROW rows[1] = {const_cast<JSAMPROW>(row)};
  jpeg_write_scanlines(&s.info, rows, 1);
  return {};
}

Result<std::string> JpegWriter::finish() {
  State& s = *state_;
  if (setjmp(s.err.jump)) return jpeg_failure(s.err.message);
  jpeg_finish_compress(&s.info);
  // The bytes are copied; libjpeg's buffer stays owned by the writer until the destructor frees
  // it.
  return std::string(reinterpret_cast<const char*>(s.out), s.out_size);
}

}  // namespace paneweld
