// A scriptable Wayland compositor for tests: it advertises what a scenario file says and
// answers with the events the scenario asks for, including ones no real compositor sends.
//
//   paneweld_fake_compositor SOCKET_NAME SCENARIO_FILE
//
// The socket is created in XDG_RUNTIME_DIR.
// "ready" on stdout means clients can connect; later lines report what clients did.
#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "compositor.h"

namespace fake {

void log_line(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::vfprintf(stdout, fmt, args);
  va_end(args);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void send_raw_event(wl_client* client, uint32_t object_id, uint16_t opcode,
                    const std::vector<uint32_t>& body) {
  wl_client_flush(client);
  std::vector<uint32_t> message = {object_id,
                                   static_cast<uint32_t>((8 + 4 * body.size()) << 16 | opcode)};
  message.insert(message.end(), body.begin(), body.end());
  ssize_t n = write(wl_client_get_fd(client), message.data(), message.size() * 4);
  if (n < 0) log_line("raw event failed: %s", std::strerror(errno));
}

void send_bad_event(wl_resource* resource, const std::string& spec) {
  std::vector<int64_t> parts = numbers(spec, ':');
  std::vector<uint32_t> body(parts.size() > 1 ? parts[1] : 0, 0);
  send_raw_event(wl_resource_get_client(resource), wl_resource_get_id(resource),
                 static_cast<uint16_t>(parts.at(0)), body);
}

// The server library's own complaints go into the log instead of the test's stderr.
void log_library(const char* fmt, va_list args) {
  char line[1024];
  std::vsnprintf(line, sizeof line, fmt, args);
  std::string text = line;
  if (!text.empty() && text.back() == '\n') text.pop_back();
  log_line("server library: %s", text.c_str());
}

}  // namespace fake

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s SOCKET_NAME SCENARIO_FILE\n", argv[0]);
    return 2;
  }
  // Never outlive the test that started us.
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (getppid() == 1) return 1;

  wl_log_set_handler_server(fake::log_library);
  fake::Scenario scenario = fake::read_scenario(argv[2]);
  fake::Compositor compositor;
  compositor.display = wl_display_create();
  compositor.scenario = &scenario;

  const std::map<std::string, void (*)(fake::Compositor&, const fake::Directive&)> areas = {
      {"global", fake::add_plain_global},
      {"output", fake::add_output},
      {"xdg-output", fake::add_xdg_output_manager},
      {"shm", fake::add_shm},
      {"screencopy", fake::add_screencopy},
      {"toplevel-manager", fake::add_toplevel_manager},
      {"toplevel-list", fake::add_toplevel_list},
      {"toplevel", fake::add_toplevel},
  };
  // Globals are advertised in scenario order, whatever their area.
  for (const fake::Directive& d : scenario.directives) {
    auto area = areas.find(d.word);
    if (area == areas.end()) {
      std::fprintf(stderr, "fake compositor: unknown directive %s\n", d.word.c_str());
      return 2;
    }
    area->second(compositor, d);
  }

  if (wl_display_add_socket(compositor.display, argv[1]) != 0) {
    std::fprintf(stderr, "fake compositor: cannot create socket %s\n", argv[1]);
    return 1;
  }
  fake::log_line("ready");
  wl_display_run(compositor.display);
  return 0;
}
