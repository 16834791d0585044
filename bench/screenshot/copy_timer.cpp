// Times one output's screencopy the way paneweld makes it, split at the `ready` event:
// the compositor's copy (request to ready: the floor no client can beat) and the work
// after it (prefault, shrink, JPEG, Base64). One JSON line per round on stdout.
//
//   copy_timer OUTPUT_NAME ROUNDS
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <wayland-client.h>

#include "capture/encode.h"
#include "capture/pixels.h"
#include "capture/screencopy.h"
#include "capture/shm.h"
#include "capture/shm_format.h"
#include "screens.h"
#include "wayland.h"
#include "wlr-screencopy-unstable-v1-client-protocol.h"

using namespace paneweld;
using Clock = std::chrono::steady_clock;

namespace {

// Connects to Wayland, picks the named output and asks the compositor for one screencopy frame,
// whose buffer details arrive through the listener callbacks below into a Frame. It then builds a
// shared-memory buffer of that shape, sends the copy request and times it until the ready or
// failed event. The pixels are then prefaulted, viewed with the output's transform, shrunk and
// encoded as Base64 JPEG. Each round opens its own connection and prints one JSON line, and main
// runs the rounds in order, stopping at the first failure.
struct Frame {
  ShmBufferSpec spec;
  bool y_invert = false, ready = false, failed = false;
};

void on_buffer(void* data, zwlr_screencopy_frame_v1*, uint32_t format, uint32_t w, uint32_t h,
               uint32_t stride) {
  // Buffer events with a format that has no known pixel layout are skipped, so the last offered
  // format with a known layout is the one used.
  if (shm_pixel_layout(format)) static_cast<Frame*>(data)->spec = {format, w, h, stride};
}
void on_flags(void* data, zwlr_screencopy_frame_v1*, uint32_t flags) {
  // Bit 1 is the protocol's y-invert flag, which is passed on to shm_view.
  static_cast<Frame*>(data)->y_invert = flags & 1;
}
void on_ready(void* data, zwlr_screencopy_frame_v1*, uint32_t, uint32_t, uint32_t) {
  static_cast<Frame*>(data)->ready = true;
}
void on_failed(void* data, zwlr_screencopy_frame_v1*) {
  static_cast<Frame*>(data)->failed = true;
}
void on_damage(void*, zwlr_screencopy_frame_v1*, uint32_t, uint32_t, uint32_t, uint32_t) {}
void on_dmabuf(void*, zwlr_screencopy_frame_v1*, uint32_t, uint32_t, uint32_t) {}
void on_done(void*, zwlr_screencopy_frame_v1*) {}
// The handlers must stay in the protocol's event order, so the three unused events still need
// empty handlers.
const zwlr_screencopy_frame_v1_listener kListener = {on_buffer, on_flags,  on_ready, on_failed,
                                                     on_damage, on_dmabuf, on_done};

double ms(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

int round_trip(const std::string& name) {
  auto session = connect_wayland();
  if (!session) return std::fprintf(stderr, "%s\n", session.error().join(": ").c_str()), 1;
  auto entries = enumerate_outputs(*session);
  if (!entries) return std::fprintf(stderr, "%s\n", entries.error().join(": ").c_str()), 1;
  auto chosen = select_display(*entries, name);
  if (!chosen) return std::fprintf(stderr, "%s\n", chosen.error().join(": ").c_str()), 1;
  const Globals& g = session->globals();
  if (!g.screencopy || !g.wl_shm) return std::fprintf(stderr, "no screencopy or wl_shm\n"), 1;
  wl_event_queue* queue = session->new_queue();
  auto* manager = static_cast<zwlr_screencopy_manager_v1*>(session->bind(
      *g.screencopy, &zwlr_screencopy_manager_v1_interface, SCREENCOPY_MANAGER_MAX_VERSION, queue));
  auto* shm = static_cast<wl_shm*>(session->bind(*g.wl_shm, &wl_shm_interface, 1, queue));
  Frame frame;
  auto* f = zwlr_screencopy_manager_v1_capture_output(manager, 0, chosen->output);
  zwlr_screencopy_frame_v1_add_listener(f, &kListener, &frame);
  // The buffer events arrive during this roundtrip, so the spec is known before any memory is
  // sized.
  if (!session->roundtrip(queue)) return 1;
  const ShmBufferSpec s = frame.spec;
  // The product is widened to 64 bits so a large stride times height cannot wrap.
  const uint64_t size = uint64_t{s.stride} * s.height;
  auto fd = create_shm_fd();
  if (!fd || !size_shm_file(fd->get(), size)) return 1;
  wl_shm_pool* pool = wl_shm_create_pool(shm, fd->get(), static_cast<int32_t>(size));
  wl_buffer* buffer = wl_shm_pool_create_buffer(pool, 0, s.width, s.height, s.stride, s.format);
  auto mapping = map_shm_read_only(fd->get(), size);
  if (!mapping) return 1;
  zwlr_screencopy_frame_v1_copy(f, buffer);
  session->flush();
  // The clock starts only after the flush, once the copy request has actually been sent.
  const auto copy_sent = Clock::now();
  // Each dispatch waits at most 5000 ms, and a failed event ends the wait as ready does.
  while (!frame.ready && !frame.failed)
    if (!session->dispatch_timeout(queue, 5000)) return 1;
  const auto ready = Clock::now();
  if (frame.failed) return std::fprintf(stderr, "copy failed\n"), 1;

  mapping->prefault();
  const auto prefaulted = Clock::now();
  PixelView view = shm_view(mapping->data(), s.width, s.height, s.stride,
                            *shm_pixel_layout(s.format), frame.y_invert, chosen->info.transform);
  auto [tw, th] = fit_image_size(view.width, view.height);
  auto image = encode_jpeg_base64(view, tw, th);
  // The time is taken before the result is checked, so a failed encode is still timed, though
  // nothing is printed for it.
  const auto encoded = Clock::now();
  if (!image) return 1;
  std::printf(
      "{\"copy_ms\":%.3f,\"after_ready_ms\":%.3f,\"prefault_ms\":%.3f,\"frame\":\"%ux%u\","
      "\"base64\":%zu}\n",
      ms(copy_sent, ready), ms(ready, encoded), ms(ready, prefaulted), s.width, s.height,
      image->base64.size());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return std::fprintf(stderr, "usage: %s OUTPUT ROUNDS\n", argv[0]), 2;
  // A ROUNDS value that is not a number gives 0 from atoi, so no rounds run.
  for (int i = 0; i < std::atoi(argv[2]); ++i)
    if (round_trip(argv[1]) != 0) return 1;
  return 0;
}
