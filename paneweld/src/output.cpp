/*
 * Turns each result record into one compact JSON line on stdout. A family of put overloads appends
 * one value to a growing string. Templates cover optional, which prints null when empty, and
 * vector, which prints a bracketed, comma-separated list. The Object helper writes an object's
 * braces around members in the order they are chained. Each public print_ function hands its
 * record to print_json, which builds the whole line in a local string, writes it with one
 * write_all call and wraps any error with a context.
 */
#include "output.h"

#include <unistd.h>

#include "json/writer.h"
#include "write_all.h"

namespace paneweld {

namespace {

// Only a starting reservation: the string still grows past it for larger records, such as those
// carrying base64 image data.
constexpr size_t JSON_BUFFER_INITIAL_CAPACITY = 128;

// Declared before the integer overloads; a bool argument matches this one exactly, so it prints as
// true or false rather than as a number.
void put(std::string& out, bool v) {
  out += v ? "true" : "false";
}
void put(std::string& out, int32_t v) {
  json::write_int(out, v);
}
// uint32_t and uint64_t both go through write_uint. Keeping an overload for each width gives each
// an exact match; otherwise the conversions to int32_t, uint64_t and double would rank equally and
// the call would be ambiguous.
void put(std::string& out, uint32_t v) {
  json::write_uint(out, v);
}
void put(std::string& out, uint64_t v) {
  json::write_uint(out, v);
}
void put(std::string& out, double v) {
  json::write_double(out, v);
}
void put(std::string& out, const std::string& v) {
  json::write_string(out, v);
}
void put(std::string& out, const JsonValue& v) {
  json::write_value(out, v);
}
// Used when a WindowRef has no transient_for parent, so the key is still written.
void put(std::string& out, std::nullptr_t) {
  out += "null";
}
// Declared ahead so that the optional and vector templates and Object::field, which are defined
// before these bodies, can find the overloads for nested records.
void put(std::string& out, const Geometry& g);
void put(std::string& out, const AppInfo& a);
void put(std::string& out, const ScreenInfo& s);
void put(std::string& out, const WindowInfo& w);
void put(std::string& out, const DoctorGlobals& g);
void put(std::string& out, const std::optional<AppInfo>& a);
void write_window_ref(std::string& out, const WindowRef& w);
void put(std::string& out, const WindowRef& w) {
  write_window_ref(out, w);
}

// An empty optional becomes the literal null; Object::field_if instead drops the member
// altogether.
template <class T>
void put(std::string& out, const std::optional<T>& v) {
  if (v) {
    put(out, *v);
  } else {
    out += "null";
  }
}

// Example: a vector of two screens becomes [{...},{...}] and an empty vector becomes [].
template <class T>
void put(std::string& out, const std::vector<T>& list) {
  out += '[';
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out += ',';
    put(out, list[i]);
  }
  out += ']';
}

// Members in the order they are added, which is the order of the record's fields.
class Object {
 public:
  // The opening brace is written on construction and the closing one on destruction. A temporary
  // Object(out).field(...) chain therefore closes at the end of its full expression, while a named
  // Object closes only when its scope ends; nothing else may be appended to the same string in
  // between.
  explicit Object(std::string& out) : out_(out) { out_ += '{'; }
  ~Object() { out_ += '}'; }
  // A copy would write a second closing brace.
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;

  template <class T>
  Object& field(std::string_view key, const T& value) {
    // first_ puts commas only between members, so fields a and b give {"a":...,"b":...}.
    if (!first_) out_ += ',';
    first_ = false;
    json::write_string(out_, key);
    out_ += ':';
    put(out_, value);
    return *this;
  }

  // A member that is left out, rather than null, when there is no value.
  template <class T>
  Object& field_if(std::string_view key, const std::optional<T>& value) {
    if (value) field(key, *value);
    return *this;
  }

 private:
  std::string& out_;
  bool first_ = true;
};

void put(std::string& out, const Geometry& g) {
  Object(out).field("x", g.x).field("y", g.y).field("width", g.width).field("height", g.height);
}

void put(std::string& out, const AppInfo& a) {
  Object(out).field("bundleId", a.bundle_id).field("displayName", a.display_name);
}

// Nests as deep as the chain of windows that each is transient for.
void write_window_ref(std::string& out, const WindowRef& w) {
  // Named rather than temporary because the transient_for member depends on a branch; the closing
  // brace is written when o leaves scope.
  Object o(out);
  o.field("id", w.id)
      .field("desktop_file_name", w.desktop_file_name)
      .field("resource_class", w.resource_class)
      .field("resource_name", w.resource_name)
      .field("transient", w.transient);
  if (w.transient_for) {
    // Dereferences the shared_ptr and recurses through put(WindowRef), so the parent is written as
    // a nested object of the same shape.
    o.field("transient_for", *w.transient_for);
  } else {
    o.field("transient_for", nullptr);
  }
}

// The optional app: the object, or null when there is none.
void write_app_info(std::string& out, const std::optional<AppInfo>& a) {
  if (a) {
    put(out, *a);
  } else {
    out += "null";
  }
}
void put(std::string& out, const std::optional<AppInfo>& a) {
  write_app_info(out, a);
}

// The "geometry" member of a screen or a window.
void write_geometry_field(Object& o, const Geometry& g) {
  o.field("geometry", g);
}

void put(std::string& out, const ScreenInfo& s) {
  Object o(out);
  o.field("id", s.id).field("name", s.name);
  // Placed between name and scale so the geometry member keeps its place in the key order.
  write_geometry_field(o, s.geometry);
  o.field("scale", s.scale)
      .field("refresh_millihz", s.refresh_millihz)
      .field("is_active", s.is_active)
      .field("is_primary", s.is_primary);
}

void put(std::string& out, const WindowInfo& w) {
  Object o(out);
  o.field("id", w.id).field("title", w.title);
  write_geometry_field(o, w.geometry);
  // Each optional member is written as null when empty and is never omitted; transient_for nests a
  // WindowRef object.
  o.field("pid", w.pid)
      .field("desktop_file_name", w.desktop_file_name)
      .field("resource_class", w.resource_class)
      .field("resource_name", w.resource_name)
      .field("window_role", w.window_role)
      .field("window_type", w.window_type)
      .field("is_dock", w.is_dock)
      .field("is_desktop", w.is_desktop)
      .field("is_visible", w.is_visible)
      .field("is_minimized", w.is_minimized)
      .field("is_normal_window", w.is_normal_window)
      .field("is_dialog", w.is_dialog)
      .field("transient", w.transient)
      .field("transient_for", w.transient_for)
      .field("output", w.output)
      .field("stacking_order", w.stacking_order)
      .field("is_active", w.is_active)
      .field("exclude_from_capture", w.exclude_from_capture)
      .field("keep_above", w.keep_above);
}

void put(std::string& out, const DoctorGlobals& g) {
  Object(out)
      .field("virtual_pointer", g.virtual_pointer)
      .field("virtual_keyboard", g.virtual_keyboard)
      .field("screencopy", g.screencopy)
      .field("foreign_toplevel_wlr", g.foreign_toplevel_wlr)
      .field("foreign_toplevel_ext", g.foreign_toplevel_ext)
      .field("xdg_output", g.xdg_output)
      .field("wl_output_count", g.wl_output_count)
      .field("wl_seat", g.wl_seat)
      .field("wl_shm", g.wl_shm);
}

void put(std::string& out, const DoctorReport& r) {
  Object(out)
      .field("wayland_display", r.wayland_display)
      .field("compositor", r.compositor)
      .field("globals", r.globals);
}

// The keys here are camelCase while screen and window records keep snake_case. The keys are fixed
// strings, so renaming a struct field changes no output.
void put(std::string& out, const ScreenshotResult& r) {
  Object(out)
      .field("base64", r.base64)
      .field("width", r.width)
      .field("height", r.height)
      .field("displayWidth", r.display_width)
      .field("displayHeight", r.display_height)
      .field("displayId", r.display_id)
      .field("originX", r.origin_x)
      .field("originY", r.origin_y);
}

void put(std::string& out, const EncodedImage& r) {
  Object(out).field("base64", r.base64).field("width", r.width).field("height", r.height);
}

// raised is the only member that may be missing from this object.
void put(std::string& out, const PointerResult& r) {
  Object(out)
      .field("action", r.action)
      .field("x", r.x)
      .field("y", r.y)
      .field_if("raised", r.raised);
}

void put(std::string& out, const DragResult& r) {
  Object(out)
      .field("action", r.action)
      .field("fromX", r.from_x)
      .field("fromY", r.from_y)
      .field("toX", r.to_x)
      .field("toY", r.to_y);
}

void put(std::string& out, const MouseButtonResult& r) {
  Object(out).field("action", r.action).field("button", r.button).field("isHeld", r.is_held);
}

// keys becomes a JSON array of strings; repeat and durationMs are left out when unset.
void put(std::string& out, const KeyResult& r) {
  Object(out)
      .field("action", r.action)
      .field("keys", r.keys)
      .field_if("repeat", r.repeat)
      .field_if("durationMs", r.duration_ms);
}

void put(std::string& out, const TypeResult& r) {
  Object(out).field("action", r.action).field("text", r.text).field("charCount", r.char_count);
}

// The whole line is built first and written with one call, so a failure leaves stdout
// untouched and a reader never sees half a line from us.
template <class T>
Result<void> print_json(const T& record) {
  std::string line;
  line.reserve(JSON_BUFFER_INITIAL_CAPACITY);
  put(line, record);
  line += '\n';
  // The error keeps its chain and gains the stdout context. On success nothing is returned.
  if (auto written = write_all(STDOUT_FILENO, line); !written)
    return std::unexpected(std::move(written.error()).context("failed printing to stdout"));
  return {};
}

}  // namespace

// Each public printer only fixes the record type; all of them share print_json's build-then-write
// behaviour.
Result<void> print_doctor_report(const DoctorReport& r) {
  return print_json(r);
}
Result<void> print_screens(const std::vector<ScreenInfo>& r) {
  return print_json(r);
}
Result<void> print_windows(const std::vector<WindowInfo>& r) {
  return print_json(r);
}
// An absent app prints the single line null.
Result<void> print_app_info(const std::optional<AppInfo>& r) {
  return print_json(r);
}
Result<void> print_json_value(const JsonValue& r) {
  return print_json(r);
}
Result<void> print_screenshot_result(const ScreenshotResult& r) {
  return print_json(r);
}
Result<void> print_encoded_image(const EncodedImage& r) {
  return print_json(r);
}
Result<void> print_pointer_result(const PointerResult& r) {
  return print_json(r);
}
Result<void> print_drag_result(const DragResult& r) {
  return print_json(r);
}
Result<void> print_mouse_button_result(const MouseButtonResult& r) {
  return print_json(r);
}
Result<void> print_key_result(const KeyResult& r) {
  return print_json(r);
}
Result<void> print_type_result(const TypeResult& r) {
  return print_json(r);
}

}  // namespace paneweld
