/*
 * Copies one output's current frame into shared memory through wlr-screencopy and returns a view
 * of it without copying the pixels. capture_output_image finds the output by registry name and
 * binds the screencopy manager and wl_shm on a private event queue. It asks for a frame, whose
 * listener records in a stack CaptureState the buffer the compositor wants, the y-invert flag and
 * whether the copy ended ready or failed. It then builds a shm file of stride × height bytes, maps
 * it read-only and requests the copy, waiting on the clock for the outcome. The mapping moves into
 * the CapturedImage, and the view applies y-invert and the output's transform.
 */
#include "capture/screencopy.h"

#include <chrono>
#include <string>

#include <wayland-client.h>

#include "capture/shm_format.h"
#include "screens.h"
#include "wlr-screencopy-unstable-v1-client-protocol.h"

namespace paneweld {

namespace {

// How long a copy may take before the capture gives up on it.
constexpr std::chrono::milliseconds COPY_WAIT_LIMIT{5000};

// Every listener callback gets back the CaptureState pointer passed to
// zwlr_screencopy_frame_v1_add_listener in capture_output_image.
CaptureState& state_of(void* data) {
  return *static_cast<CaptureState*>(data);
}

// kFrameListener below: one function per zwlr_screencopy_frame_v1 event.
void frame_buffer(void* data, zwlr_screencopy_frame_v1*, uint32_t format, uint32_t width,
                  uint32_t height, uint32_t stride) {
  // Codes outside the wl_shm enumeration are not a usable description.
  if (shm_format_name(format)) state_of(data).buffer = ShmBufferSpec{format, width, height, stride};
}

// A flags value carrying any bit besides y-invert is ignored as a whole, so y_invert keeps its
// false default; only a value made of known bits is recorded.
void frame_flags(void* data, zwlr_screencopy_frame_v1*, uint32_t flags) {
  constexpr uint32_t kKnownFlags = ZWLR_SCREENCOPY_FRAME_V1_FLAGS_Y_INVERT;
  if ((flags & ~kKnownFlags) == 0)
    state_of(data).y_invert = flags & ZWLR_SCREENCOPY_FRAME_V1_FLAGS_Y_INVERT;
}

// The timestamp arguments are not used; only the fact that the copy landed matters to
// wait_for_frame.
void frame_ready(void* data, zwlr_screencopy_frame_v1*, uint32_t, uint32_t, uint32_t) {
  state_of(data).ready = true;
}

// Either this or frame_ready ends the wait loop; capture_output_image checks failed first.
void frame_failed(void* data, zwlr_screencopy_frame_v1*) {
  state_of(data).failed = true;
}

// The listener struct needs a function in every slot, so the damage, dmabuf and buffer_done events
// get ones that do nothing.
void frame_damage(void*, zwlr_screencopy_frame_v1*, uint32_t, uint32_t, uint32_t, uint32_t) {}
void frame_linux_dmabuf(void*, zwlr_screencopy_frame_v1*, uint32_t, uint32_t, uint32_t) {}
void frame_buffer_done(void*, zwlr_screencopy_frame_v1*) {}

// Positional initialisation: the functions must stay in the order of the listener struct's event
// members.
const zwlr_screencopy_frame_v1_listener kFrameListener = {
    frame_buffer, frame_flags,        frame_ready,      frame_failed,
    frame_damage, frame_linux_dmabuf, frame_buffer_done};

// The copy lands when the compositor next renders the output, which can be a frame
// interval or more away while the compositor answers every other request at once: a count
// of back-to-back roundtrips runs out long before that. Wait on the clock instead.
Result<void> wait_for_frame(WaylandSession& session, wl_event_queue* queue,
                            const CaptureState& state) {
  using Clock = std::chrono::steady_clock;
  // The deadline is fixed once, so however many dispatches the loop makes, together they share the
  // one five-second limit.
  const Clock::time_point deadline = Clock::now() + COPY_WAIT_LIMIT;
  while (!state.ready && !state.failed) {
    // Rounded up, so 0.4 ms left gives a 1 ms wait rather than 0.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    // Past the deadline the loop ends with neither flag set, and the caller reports that as "did
    // not complete".
    if (left.count() <= 0) break;
    // An error from dispatching ends the wait at once, with context added; a timeout without
    // events just goes round the loop to recheck the clock.
    if (auto done = session.dispatch_timeout(queue, static_cast<int>(left.count())); !done)
      return std::unexpected(std::move(done.error()).context("failed a screencopy copy roundtrip"));
  }
  // Success only means the wait ended; the caller decides between ready, failed and timed out.
  return {};
}

}  // namespace

// The outputs are enumerated afresh for each capture, and the one whose registry name matches is
// used.
Result<CapturedImage> capture_output_image(WaylandSession& session, uint32_t global_name) {
  auto entries = enumerate_outputs(session);
  if (!entries) return std::unexpected(std::move(entries.error()));
  const OutputEntry* chosen = nullptr;
  for (const OutputEntry& entry : *entries) {
    if (entry.info.global_name == global_name) {
      chosen = &entry;
      break;
    }
  }
  // The name came from an earlier enumeration; if the output is gone now, nothing is captured.
  if (!chosen) return errorchain::fail("output vanished during capture");
  wl_output* output = chosen->output;

  const Globals& globals = session.globals();
  // Its own queue keeps the dispatches below to this capture's objects, so events for other
  // objects wait for their own queues.
  wl_event_queue* queue = session.new_queue();
  // The frame's listener points here; its queue is never dispatched after we return.
  CaptureState state;
  // Screencopy and wl_shm are both required; each is checked just before it is bound.
  if (!globals.screencopy)
    return errorchain::fail("compositor does not advertise zwlr_screencopy_manager_v1");
  auto* manager = static_cast<zwlr_screencopy_manager_v1*>(
      session.bind(*globals.screencopy, &zwlr_screencopy_manager_v1_interface,
                   SCREENCOPY_MANAGER_MAX_VERSION, queue));
  if (!globals.wl_shm) return errorchain::fail("compositor does not advertise wl_shm");
  auto* shm = static_cast<wl_shm*>(
      session.bind(*globals.wl_shm, &wl_shm_interface, WL_SHM_MAX_VERSION, queue));

  // The 0 is the overlay-cursor argument, so the cursor is left out.
  zwlr_screencopy_frame_v1* frame = zwlr_screencopy_manager_v1_capture_output(manager, 0, output);
  zwlr_screencopy_frame_v1_add_listener(frame, &kFrameListener, &state);
  // One roundtrip brings the buffer event, whose description sizes everything below.
  if (auto done = session.roundtrip(queue); !done)
    return std::unexpected(
        std::move(done.error()).context("failed the screencopy buffer roundtrip"));
  // frame_buffer stored the description only for a format code that has a wl_shm name.
  if (!state.buffer) return errorchain::fail("compositor sent no screencopy buffer format");
  const ShmBufferSpec spec = *state.buffer;

  // Multiplied in 64 bits so stride × height cannot wrap; 15360 × 8640 gives 132,710,400, which
  // passes the pool limit below.
  const uint64_t size = uint64_t{spec.stride} * spec.height;
  // A wl_shm pool's size is a signed 32-bit number.
  if (size > static_cast<uint64_t>(INT32_MAX))
    return errorchain::fail("screencopy buffer of " + std::to_string(size) +
                            " bytes is too large for a shm pool");
  // The file is made and sized before the pool, whose size argument must match it.
  auto fd = create_shm_fd();
  if (!fd) return std::unexpected(std::move(fd.error()));
  if (auto sized = size_shm_file(fd->get(), size); !sized)
    return std::unexpected(std::move(sized.error()));
  // Both casts fit: size was checked against INT32_MAX, and width, height and stride are at most
  // size's factors.
  wl_shm_pool* pool = wl_shm_create_pool(shm, fd->get(), static_cast<int32_t>(size));
  wl_buffer* buffer = wl_shm_pool_create_buffer(pool, 0, static_cast<int32_t>(spec.width),
                                                static_cast<int32_t>(spec.height),
                                                static_cast<int32_t>(spec.stride), spec.format);
  // Mapped before the copy is requested; a shared read-only mapping shows the compositor's writes
  // without further reads.
  auto mapping = map_shm_read_only(fd->get(), size);
  if (!mapping) return std::unexpected(std::move(mapping.error()));
  // The copy lands when the compositor next renders the output, which wait_for_frame waits for.
  zwlr_screencopy_frame_v1_copy(frame, buffer);

  if (auto waited = wait_for_frame(session, queue, state); !waited)
    return std::unexpected(std::move(waited.error()));
  // Failure is checked before readiness; a copy with neither flag set ran out of time.
  if (state.failed)
    return errorchain::fail("compositor reported screencopy failure for the output");
  if (!state.ready) return errorchain::fail("screencopy did not complete (no ready event)");
  // Only 4-byte formats have a layout; the name lookup for the message succeeds because
  // frame_buffer kept only named formats.
  auto layout = shm_pixel_layout(spec.format);
  if (!layout)
    return errorchain::fail("unsupported screencopy pixel format " +
                            std::string(*shm_format_name(spec.format)));
  // A row must hold width pixels of 4 bytes: width 1920 needs a stride of at least 7680, so 7679
  // (7679 / 4 = 1919) is refused, as is a width of zero.
  if (spec.width == 0 || spec.stride / 4 < spec.width)
    return errorchain::fail("unusable screencopy buffer: " + std::to_string(spec.width) + "x" +
                            std::to_string(spec.height) + " pixels with stride " +
                            std::to_string(spec.stride));

  CapturedImage image;
  // The image owns the mapping from here on, so the view's pointer into it stays valid as long as
  // the image lives.
  image.mapping = std::move(*mapping);
  image.mapping.prefault();
  // The view turns and mirrors the buffer as the display shows it, reading bottom-up first when
  // y_invert is set.
  image.pixels = shm_view(image.mapping.data(), spec.width, spec.height, spec.stride, *layout,
                          state.y_invert, chosen->info.transform);
  // The size is taken from the view, not from spec, so it is the frame's size as the display shows
  // it.
  image.frame_width = image.pixels.width;
  image.frame_height = image.pixels.height;
  return image;
}

}  // namespace paneweld
