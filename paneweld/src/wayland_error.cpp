/*
 * Turns a failed libwayland connection into an ErrorChain message. capture_library_log installs a
 * log handler that keeps, in g_fatal_log, the first line that reads as a bad-message or
 * protocol-error report. describe_dispatch_error then combines the display's error state with that
 * line: a protocol error gets the compositor's own message appended, a bad-message line is parsed
 * into object and opcode by looking its event up in the known interface tables, and anything else
 * falls back to the errno text.
 */
#include "wayland_error.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include <wayland-client.h>

#include "ext-foreign-toplevel-list-v1-client-protocol.h"
#include "unicode.h"
#include "virtual-keyboard-unstable-v1-client-protocol.h"
#include "wlr-foreign-toplevel-management-unstable-v1-client-protocol.h"
#include "wlr-screencopy-unstable-v1-client-protocol.h"
#include "wlr-virtual-pointer-unstable-v1-client-protocol.h"
#include "xdg-output-unstable-v1-client-protocol.h"

namespace paneweld {

namespace {

// The library reports a bad event and the compositor's error message only through its
// log. A connection fails once and stays failed, so the first fatal line explains it.
std::optional<std::string> g_fatal_log;

// Beginnings of the library's log lines about a malformed incoming message, matched as prefixes.
constexpr std::string_view kBadMessageLogs[] = {
    "interface '",         "message too short",      "NULL string received",
    "string not nul-term", "NULL object received",   "NULL new ID received",
    "not a valid new obj", "file descriptor expect", "unknown object (",
    "invalid object (",
};

bool is_bad_message_log(std::string_view line) {
  for (std::string_view prefix : kBadMessageLogs)
    if (line.starts_with(prefix)) return true;
  return false;
}

bool is_protocol_error_log(std::string_view line) {
  return line.find(": error ") != std::string_view::npos;
}

void library_log(const char* fmt, va_list args) {
  va_list copy;
  va_copy(copy, args);
  int n = std::vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  // The size is measured on a copy because a va_list can be read only once; once a fatal line is
  // kept, later lines are ignored.
  if (n < 0 || g_fatal_log) return;
  std::string line(static_cast<size_t>(n), '\0');
  std::vsnprintf(line.data(), line.size() + 1, fmt, args);
  if (!line.empty() && line.back() == '\n') line.pop_back();
  // Only lines that look fatal are kept; all others are dropped.
  if (is_bad_message_log(line) || is_protocol_error_log(line)) g_fatal_log = std::move(line);
}

// "<iface>@<id>: error <code>: <message>" -> "<message>", the compositor's own text.
std::string protocol_error_message(uint32_t code) {
  if (!g_fatal_log) return "";
  // For code 3 this finds ": error 3: " and returns the rest, repaired; empty when no line was
  // kept or it names another code.
  std::string marker = ": error " + std::to_string(code) + ": ";
  size_t at = g_fatal_log->find(marker);
  if (at == std::string::npos) return "";
  return compositor_text(std::string_view(*g_fatal_log).substr(at + marker.size()));
}

// The text after the last `key` in `line`, up to `close` or, for '\0', to the end.
std::optional<std::string> field(std::string_view line, std::string_view key, char close) {
  size_t at = line.rfind(key);
  if (at == std::string_view::npos) return std::nullopt;
  at += key.size();
  // A missing `close` gives nullopt, e.g. "object (" with no ')' after it.
  size_t end = close == '\0' ? line.size() : line.find(close, at);
  if (end == std::string_view::npos) return std::nullopt;
  return std::string(line.substr(at, end - at));
}

const wl_interface* const kKnownInterfaces[] = {
    &wl_display_interface,
    &wl_registry_interface,
    &wl_callback_interface,
    &wl_shm_interface,
    &wl_shm_pool_interface,
    &wl_buffer_interface,
    &wl_seat_interface,
    &wl_output_interface,
    &zxdg_output_manager_v1_interface,
    &zxdg_output_v1_interface,
    &zwlr_screencopy_manager_v1_interface,
    &zwlr_screencopy_frame_v1_interface,
    &zwlr_virtual_pointer_manager_v1_interface,
    &zwlr_virtual_pointer_v1_interface,
    &zwp_virtual_keyboard_manager_v1_interface,
    &zwp_virtual_keyboard_v1_interface,
    &zwlr_foreign_toplevel_manager_v1_interface,
    &zwlr_foreign_toplevel_handle_v1_interface,
    &ext_foreign_toplevel_list_v1_interface,
    &ext_foreign_toplevel_handle_v1_interface,
};

// The library names the event it failed to read; find the one interface that has it.
bool resolve_event(std::string_view name, std::string_view signature, std::string& interface,
                   std::string& opcode) {
  const wl_interface* found = nullptr;
  int found_opcode = 0;
  for (const wl_interface* iface : kKnownInterfaces) {
    for (int i = 0; i < iface->event_count; ++i) {
      const wl_message& m = iface->events[i];
      if (name == m.name && signature == m.signature) {
        // A name and signature found more than once is ambiguous, so nothing is resolved.
        if (found) return false;
        found = iface;
        found_opcode = i;
      }
    }
  }
  if (!found) return false;
  interface = found->name;
  // The opcode is the event's index in its interface's event table.
  opcode = std::to_string(found_opcode);
  return true;
}

std::string bad_message_text(std::string_view line) {
  std::string interface, id, opcode;
  if (auto iface = field(line, "interface '", '\'')) interface = *iface;
  if (auto n = field(line, "has no event ", '\0')) opcode = *n;
  // Only these two lines give the id of the object that sent the event.
  if (line.starts_with("message too short, object (") ||
      line.starts_with("file descriptor expected, object ("))
    if (auto n = field(line, "object (", ')')) id = *n;
  // The last ", message " field reads "name(signature" up to ')', e.g. ", message done(u)" gives
  // name "done" and signature "u".
  if (auto message = field(line, ", message ", ')')) {
    size_t paren = message->find('(');
    if (paren != std::string::npos) {
      std::string name = message->substr(0, paren);
      std::string signature = message->substr(paren + 1);
      // An event that can't be resolved is reported by its name in place of the opcode.
      if (!resolve_event(name, signature, interface, opcode)) opcode = name;
    }
  }
  // Uses what was found, e.g. "wl_output@5", just the interface or id, or "[unknown]" when neither
  // is known.
  std::string object = !interface.empty() && !id.empty() ? interface + "@" + id
                       : !interface.empty()               ? interface
                       : !id.empty()                      ? id
                                                          : "[unknown]";
  return "Bad message for object " + object + " on opcode " +
         (opcode.empty() ? "[unknown]" : opcode);
}

}  // namespace

void capture_library_log() {
  // Clears the line kept from any earlier connection before hooking the handler.
  g_fatal_log.reset();
  wl_log_set_handler_client(library_log);
}

ErrorChain describe_dispatch_error(wl_display* display) {
  int err = wl_display_get_error(display);
  const wl_interface* iface = nullptr;
  uint32_t id = 0;
  uint32_t code = wl_display_get_protocol_error(display, &iface, &id);
  std::string inner;
  // Either the library recorded the failing object, or the error is EPROTO.
  if (iface || err == EPROTO) {
    inner = "Protocol error " + std::to_string(code) + " on object " +
            (iface ? iface->name : "[unknown]") + "@" + std::to_string(id);
    std::string message = protocol_error_message(code);
    if (!message.empty()) inner += ": " + message;
  } else if (g_fatal_log && is_bad_message_log(*g_fatal_log)) {
    return ErrorChain(bad_message_text(*g_fatal_log));
  } else {
    // A display with no recorded error falls back to errno, and to EIO when errno is zero too.
    if (err == 0) err = errno ? errno : EIO;
    inner = "Io error: " + errorchain::os_error_text(err);
  }
  return ErrorChain("Backend error: " + inner + ": " + inner);
}

}  // namespace paneweld
