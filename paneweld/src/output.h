// Result records of every subcommand and their one-line JSON output.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "errorchain/error_chain.h"
#include "json/value.h"

namespace paneweld {

using errorchain::ErrorChain;
using errorchain::Result;
using JsonValue = json::Value;

// Part of DoctorReport. Each optional member is printed as null when unset, while wl_output_count
// is always printed as a number.
struct DoctorGlobals {
  std::optional<uint32_t> virtual_pointer;
  std::optional<uint32_t> virtual_keyboard;
  std::optional<uint32_t> screencopy;
  std::optional<uint32_t> foreign_toplevel_wlr;
  std::optional<uint32_t> foreign_toplevel_ext;
  std::optional<uint32_t> xdg_output;
  uint64_t wl_output_count = 0;
  std::optional<uint32_t> wl_seat;
  std::optional<uint32_t> wl_shm;
};

// Printed as an object with the keys wayland_display, compositor and globals, in that order.
struct DoctorReport {
  std::string wayland_display;
  std::string compositor;
  DoctorGlobals globals;
};

// Signed, so x and y can place a screen to the left of or above the origin; every member defaults
// to 0 when nothing is known.
struct Geometry {
  int32_t x = 0;
  int32_t y = 0;
  int32_t width = 0;
  int32_t height = 0;
};

struct ScreenInfo {
  std::string id;
  std::string name;
  Geometry geometry;
  // Optional here, though screen_info_from_output always fills it.
  std::optional<double> scale;
  // Stays empty, and so prints as null, when no current mode supplied a refresh rate.
  std::optional<uint32_t> refresh_millihz;
  bool is_active = false;
  bool is_primary = false;
};

// A struct cannot hold itself by value, so the parent link is a shared_ptr; the JSON nests one
// object for each link in the chain.
struct WindowRef {
  std::string id;
  std::optional<std::string> desktop_file_name;
  std::optional<std::string> resource_class;
  std::optional<std::string> resource_name;
  std::optional<bool> transient;
  std::shared_ptr<WindowRef> transient_for;  // null when absent
};

struct WindowInfo {
  std::string id;
  std::string title;
  Geometry geometry;
  std::optional<uint32_t> pid;
  std::optional<std::string> desktop_file_name;
  std::optional<std::string> resource_class;
  std::optional<std::string> resource_name;
  std::optional<std::string> window_role;
  std::optional<std::string> window_type;
  std::optional<bool> is_dock;
  std::optional<bool> is_desktop;
  std::optional<bool> is_visible;
  std::optional<bool> is_minimized;
  std::optional<bool> is_normal_window;
  std::optional<bool> is_dialog;
  std::optional<bool> transient;
  // Held by value as an optional, unlike WindowRef's own link; printed as null when empty.
  std::optional<WindowRef> transient_for;
  std::optional<std::string> output;
  // Always printed as a number, unlike the optional members around it.
  uint64_t stacking_order = 0;
  bool is_active = false;
  bool exclude_from_capture = false;
  std::optional<bool> keep_above;
};

struct AppInfo {
  std::string bundle_id;
  std::string display_name;
};

struct EncodedImage {
  std::string base64;
  uint32_t width = 0;
  uint32_t height = 0;
};

// Printed with camelCase keys such as displayWidth and originX, although the fields themselves are
// snake_case.
struct ScreenshotResult {
  std::string base64;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t display_width = 0;
  uint32_t display_height = 0;
  std::string display_id;
  int32_t origin_x = 0;
  int32_t origin_y = 0;
};

struct PointerResult {
  std::string action;
  int32_t x = 0;
  int32_t y = 0;
  std::optional<AppInfo> raised;  // left out when absent
};

struct DragResult {
  std::string action;
  int32_t from_x = 0;
  int32_t from_y = 0;
  int32_t to_x = 0;
  int32_t to_y = 0;
};

struct MouseButtonResult {
  std::string action;
  std::string button;
  bool is_held = false;
};

struct KeyResult {
  std::string action;
  std::vector<std::string> keys;
  std::optional<uint32_t> repeat;       // left out when absent
  std::optional<uint64_t> duration_ms;  // left out when absent
};

// char_count is printed as given; nothing checks it against text.
struct TypeResult {
  std::string action;
  std::string text;
  uint64_t char_count = 0;
};

// Each writes the record as one compact JSON line on stdout.
Result<void> print_doctor_report(const DoctorReport& r);
// An empty vector prints [].
Result<void> print_screens(const std::vector<ScreenInfo>& r);
Result<void> print_windows(const std::vector<WindowInfo>& r);
// Prints null when there is no app.
Result<void> print_app_info(const std::optional<AppInfo>& r);
Result<void> print_json_value(const JsonValue& r);
Result<void> print_screenshot_result(const ScreenshotResult& r);
Result<void> print_encoded_image(const EncodedImage& r);
Result<void> print_pointer_result(const PointerResult& r);
Result<void> print_drag_result(const DragResult& r);
Result<void> print_mouse_button_result(const MouseButtonResult& r);
Result<void> print_key_result(const KeyResult& r);
Result<void> print_type_result(const TypeResult& r);

}  // namespace paneweld
