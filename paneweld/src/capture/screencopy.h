// Copying one output's current frame through wlr-screencopy into shared memory.
#pragma once

#include <cstdint>
#include <optional>

#include "capture/pixels.h"
#include "capture/shm.h"
#include "output.h"
#include "wayland.h"

namespace paneweld {

// The buffer the compositor asked for in the frame's `buffer` event.
struct ShmBufferSpec {
  uint32_t format = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t stride = 0;
};

struct CaptureState {
  std::optional<ShmBufferSpec> buffer;
  bool y_invert = false;
  bool ready = false;
  bool failed = false;
};

// A copied frame, read in place from the buffer the compositor wrote: the pixels stay
// in `mapping` until the image is encoded, so nothing copies the full frame. The view
// shows the frame as the display does, turned and mirrored by the output's transform.
struct CapturedImage {
  ShmMapping mapping;
  PixelView pixels;          // the image; `zoom` narrows it to its crop
  uint32_t frame_width = 0;  // the whole frame as the display shows it
  uint32_t frame_height = 0;
};

// Captures the output with registry name `global_name`, without the cursor.
Result<CapturedImage> capture_output_image(WaylandSession& session, uint32_t global_name);

}  // namespace paneweld
