// zwlr_screencopy_manager_v1.
//
//   screencopy [version=3] [buffer=FORMAT,W,H,STRIDE]... [flags=N]
//              [result=ready|failed|both|none] [delay-ms=N] [error=CODE:MESSAGE]
//              [disconnect=copy]
//
// A capture describes each buffer= in order (default: xrgb8888 of the output's frame
// size, tightly packed), then buffer_done from version 3. A copy fills the client's
// buffer with the bytes of pattern.h, sends flags= if given, then the result, after
// delay-ms= when given. error= answers the copy with a protocol error on the frame;
// disconnect=copy drops the client instead.
#include <sys/mman.h>

#include <cstring>
#include <optional>
#include <string>

#include "compositor.h"
#include "pattern.h"
#include "wayland-server-protocol.h"
#include "wlr-screencopy-unstable-v1-server-protocol.h"

namespace fake {

namespace {

// One buffer event's values, taken from a buffer=FORMAT,W,H,STRIDE field.
struct BufferSpec {
  uint32_t format, width, height, stride;
};

// Parsed once per screencopy directive and reached through the global's data, each bound manager
// and each frame; it is never freed.
struct ScreencopySpec {
  std::vector<BufferSpec> buffers;  // empty: one from the output's frame size
  std::optional<uint32_t> flags;
  std::string result = "ready";
  int64_t delay_ms = 0;
  std::optional<std::string> error;
  bool disconnect_on_copy = false;
};

// Per-frame state owned by the frame resource and deleted in free_frame; timer is set only when a
// delayed result was scheduled.
struct Frame {
  const ScreencopySpec* spec;
  wl_resource* resource;
  wl_event_source* timer = nullptr;
};

// flags go out before the result. "both" sends ready and then failed, while "none" or any other
// word sends no result but is still logged. ready carries a zero timestamp.
void finish(Frame* frame) {
  const std::string& result = frame->spec->result;
  if (frame->spec->flags) zwlr_screencopy_frame_v1_send_flags(frame->resource, *frame->spec->flags);
  if (result == "ready" || result == "both")
    zwlr_screencopy_frame_v1_send_ready(frame->resource, 0, 0, 0);
  if (result == "failed" || result == "both") zwlr_screencopy_frame_v1_send_failed(frame->resource);
  log_line("screencopy %s", result.c_str());
}

// The timer source is not removed here; it stays until the frame resource is destroyed.
int finish_later(void* data) {
  finish(static_cast<Frame*>(data));
  return 0;
}

void fill(const ShmBufferInfo& b) {
  // The pool must hold stride*height bytes from offset: for example offset 100, stride 4 and
  // height 10 need a pool size of at least 140.
  size_t length = static_cast<size_t>(b.stride) * b.height;
  if (b.pool_size <= 0 || b.offset < 0 || b.offset + length > static_cast<size_t>(b.pool_size)) {
    log_line("screencopy buffer outside its pool");
    return;
  }
  // The whole pool is mapped from offset 0 and the buffer's offset is added afterwards, since that
  // offset need not be page aligned.
  void* map = mmap(nullptr, b.pool_size, PROT_READ | PROT_WRITE, MAP_SHARED, b.fd, 0);
  if (map == MAP_FAILED) {
    log_line("screencopy mmap failed: %s", std::strerror(errno));
    return;
  }
  auto* base = static_cast<uint8_t*>(map) + b.offset;
  // Every byte of each row is written, including stride padding past the pixels, with
  // pattern_byte(row, col), so a test can recompute each byte.
  for (int32_t row = 0; row < b.height; ++row)
    for (int32_t col = 0; col < b.stride; ++col)
      base[static_cast<size_t>(row) * b.stride + col] = pattern_byte(row, col);
  munmap(map, b.pool_size);
}

void frame_copy(wl_client* client, wl_resource* r, wl_resource* buffer) {
  auto* frame = static_cast<Frame*>(wl_resource_get_user_data(r));
  const ScreencopySpec& spec = *frame->spec;
  log_line("screencopy copy");
  // Disconnecting takes precedence over error= and over filling the buffer.
  if (spec.disconnect_on_copy) {
    wl_client_destroy(client);
    return;
  }
  if (spec.error) {
    // error="7:bad text" posts code 7 with message "bad text"; without a colon the whole text is
    // the code and the message is empty.
    size_t colon = spec.error->find(':');
    wl_resource_post_error(r, static_cast<uint32_t>(number(spec.error->substr(0, colon))), "%s",
                           colon == std::string::npos ? "" : spec.error->substr(colon + 1).c_str());
    return;
  }
  // A buffer not created by this compositor's wl_shm is left unfilled, but the result is still
  // sent.
  if (const ShmBufferInfo* info = shm_buffer_of(buffer)) fill(*info);
  // With a delay the result arrives from the event loop, so a client that destroys the frame first
  // gets nothing.
  if (spec.delay_ms > 0) {
    frame->timer = wl_event_loop_add_timer(wl_display_get_event_loop(wl_client_get_display(client)),
                                           finish_later, frame);
    wl_event_source_timer_update(frame->timer, static_cast<int>(spec.delay_ms));
  } else {
    finish(frame);
  }
}

void frame_destroy(wl_client*, wl_resource* r) {
  wl_resource_destroy(r);
}

// The same handler serves copy and copy_with_damage, whose arguments match.
const struct zwlr_screencopy_frame_v1_interface kFrameImpl = {frame_copy, frame_destroy,
                                                              frame_copy};

// Removing a pending timer keeps finish_later from running on a deleted frame.
void free_frame(wl_resource* r) {
  auto* frame = static_cast<Frame*>(wl_resource_get_user_data(r));
  if (frame->timer) wl_event_source_remove(frame->timer);
  delete frame;
}

void capture(wl_client* client, wl_resource* manager, uint32_t id, int32_t overlay_cursor,
             wl_resource* output) {
  auto* spec = static_cast<const ScreencopySpec*>(wl_resource_get_user_data(manager));
  int version = wl_resource_get_version(manager);
  wl_resource* r = wl_resource_create(client, &zwlr_screencopy_frame_v1_interface, version, id);
  wl_resource_set_implementation(r, &kFrameImpl, new Frame{spec, r}, free_frame);
  const OutputSpec* out = output_of(output);
  log_line("screencopy capture overlay_cursor=%d", overlay_cursor);
  std::vector<BufferSpec> buffers = spec->buffers;
  if (buffers.empty()) {
    // An output not known to output_of gets a 1x1 buffer.
    uint32_t w = out ? output_frame_width(*out) : 1, h = out ? output_frame_height(*out) : 1;
    // The default is tightly packed xrgb8888, four bytes per pixel, so a width of 1920 gives a
    // stride of 7680.
    buffers.push_back({WL_SHM_FORMAT_XRGB8888, w, h, 4 * w});
  }
  for (const BufferSpec& b : buffers)
    zwlr_screencopy_frame_v1_send_buffer(r, b.format, b.width, b.height, b.stride);
  // buffer_done exists only from version 3, so older frames end their description with the last
  // buffer event.
  if (version >= ZWLR_SCREENCOPY_FRAME_V1_BUFFER_DONE_SINCE_VERSION)
    zwlr_screencopy_frame_v1_send_buffer_done(r);
}

// The region is ignored: a region capture describes the same buffers as a whole-output one.
void capture_region(wl_client* client, wl_resource* manager, uint32_t id, int32_t overlay_cursor,
                    wl_resource* output, int32_t, int32_t, int32_t, int32_t) {
  capture(client, manager, id, overlay_cursor, output);
}

void manager_destroy(wl_client*, wl_resource* r) {
  wl_resource_destroy(r);
}
const struct zwlr_screencopy_manager_v1_interface kManagerImpl = {capture, capture_region,
                                                                  manager_destroy};

void bind_manager(wl_client* client, void* data, uint32_t version, uint32_t id) {
  wl_resource* r = wl_resource_create(client, &zwlr_screencopy_manager_v1_interface,
                                      static_cast<int>(version), id);
  // No destructor is set because the spec is shared by every manager of this global.
  wl_resource_set_implementation(r, &kManagerImpl, data, nullptr);
}

}  // namespace

void add_screencopy(Compositor& c, const Directive& d) {
  auto* spec = new ScreencopySpec;
  for (const std::string& b : d.all("buffer")) {
    std::vector<int64_t> v = numbers(b);
    spec->buffers.push_back({static_cast<uint32_t>(v.at(0)), static_cast<uint32_t>(v.at(1)),
                             static_cast<uint32_t>(v.at(2)), static_cast<uint32_t>(v.at(3))});
  }
  if (auto f = d.get("flags")) spec->flags = static_cast<uint32_t>(number(*f));
  spec->result = d.get_or("result", "ready");
  spec->delay_ms = d.get_int("delay-ms", 0);
  spec->error = d.get("error");
  spec->disconnect_on_copy = d.get_or("disconnect", "") == "copy";
  // The spec becomes the global's data, and the version defaults to 3.
  wl_global_create(c.display, &zwlr_screencopy_manager_v1_interface,
                   static_cast<int>(d.get_int("version", 3)), spec, bind_manager);
}

}  // namespace fake
