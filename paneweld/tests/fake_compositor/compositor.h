// The fake compositor's shared pieces. Each protocol area lives in its own file and
// turns scenario directives into globals; main.cpp maps directive words to areas.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <wayland-server-core.h>

#include "scenario.h"

namespace fake {

struct Compositor {
  wl_display* display = nullptr;
  const Scenario* scenario = nullptr;
};

// One line on stdout, flushed at once, for the test to read back.
void log_line(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Writes an event the protocol code could not build (a wrong opcode, a short body)
// to the client's socket after everything already queued for it.
void send_raw_event(wl_client* client, uint32_t object_id, uint16_t opcode,
                    const std::vector<uint32_t>& body);

// "bad-event=OPCODE[:WORDS]" on `resource`: a raw event of WORDS zero words.
void send_bad_event(wl_resource* resource, const std::string& spec);

// Areas. Each handles the directives of its words, in scenario order.
void add_plain_global(Compositor& c, const Directive& d);        // global NAME VERSION
void add_output(Compositor& c, const Directive& d);              // output ...
void add_xdg_output_manager(Compositor& c, const Directive& d);  // xdg-output ...
void add_shm(Compositor& c, const Directive& d);                 // shm ...
void add_screencopy(Compositor& c, const Directive& d);          // screencopy ...
void add_toplevel_manager(Compositor& c, const Directive& d);    // toplevel-manager ...
void add_toplevel_list(Compositor& c, const Directive& d);       // toplevel-list ...
void add_toplevel(Compositor& c, const Directive& d);            // toplevel ...

// What screencopy needs from the other areas.
struct OutputSpec;
// The scenario output behind a bound wl_output, or nullptr.
const OutputSpec* output_of(wl_resource* wl_output_resource);
uint32_t output_frame_width(const OutputSpec& output);
uint32_t output_frame_height(const OutputSpec& output);

// A client's wl_buffer made from our wl_shm; nullptr for anything else.
struct ShmBufferInfo {
  int fd;
  int32_t pool_size;
  int32_t offset, width, height, stride;
  uint32_t format;
};
const ShmBufferInfo* shm_buffer_of(wl_resource* wl_buffer_resource);

}  // namespace fake
