// Result records through the print functions: the exact bytes on stdout.
#include "output.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cmath>
#include <functional>
#include <limits>

namespace paneweld {
namespace {

// Points stdout at `fd` for one call, then puts it back.
Result<void> with_stdout(int fd, const std::function<Result<void>()>& print) {
  // Flushing first sends any bytes already buffered in stdout to the real stdout, so they do not
  // land in the capture.
  fflush(stdout);
  // A duplicate of the real stdout is kept so it can be put back after the call; it is closed once
  // restored, so repeated calls do not leak descriptors.
  int saved = dup(STDOUT_FILENO);
  dup2(fd, STDOUT_FILENO);
  // The result is handed back unchecked, so callers can expect either success or a write error.
  Result<void> result = print();
  dup2(saved, STDOUT_FILENO);
  close(saved);
  return result;
}

// What one print call writes to stdout.
std::string captured(const std::function<Result<void>()>& print) {
  // The temporary file collects the bytes and is deleted by fclose.
  FILE* file = tmpfile();
  Result<void> result = with_stdout(fileno(file), print);
  // error() is only called when the result holds one; on success the message part is empty.
  EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().join());
  std::string out;
  // The write position sits at the end of what was printed, so reading has to start again from the
  // beginning.
  rewind(file);
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, file)) > 0) out.append(buf, n);
  fclose(file);
  return out;
}

// Fields go in the order id, name, geometry, scale, refresh_millihz, is_active, is_primary, the
// same order the expected JSON shows them.
ScreenInfo dp1() {
  return {"DP-1", "DP-1", {0, 0, 2560, 1440}, 1.0, 59951u, true, true};
}

// Refresh and both flags are cleared so that only the scale differs between the screens of a case:
// refresh_millihz prints null and the flags print false.
ScreenInfo with_scale(std::optional<double> scale) {
  ScreenInfo s = dp1();
  s.scale = scale;
  s.refresh_millihz.reset();
  s.is_active = s.is_primary = false;
  return s;
}

// Apart from id and title, every field keeps its default. The expected line shows the optionals as
// null, geometry and stacking_order as 0, and is_active and exclude_from_capture as false.
WindowInfo bare_window(std::string id, std::string title) {
  WindowInfo w;
  w.id = std::move(id);
  w.title = std::move(title);
  return w;
}

struct Case {
  const char* what;
  std::function<Result<void>()> print;
  std::string line;  // without the line end
};

TEST(Output, RecordsAsExactLines) {
  // NaN and the infinities have no JSON number form; the cases below expect null for them, the
  // same as an absent scale.
  constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
  constexpr double kInf = std::numeric_limits<double>::infinity();

  WindowInfo full = bare_window("7", "Terminal");
  full.geometry = {-10, 20, 800, 600};
  // The largest uint32 must print as 4294967295, so the pid is written unsigned.
  full.pid = 4294967295u;
  full.desktop_file_name = "foot";
  full.resource_class = "foot";
  full.resource_name = "foot";
  full.window_role = "";
  full.window_type = "normal";
  full.is_dock = false;
  full.is_desktop = false;
  full.is_visible = true;
  full.is_minimized = false;
  full.is_normal_window = true;
  full.is_dialog = false;
  full.transient = true;
  // The fields run id, desktop_file_name, resource_class, resource_name, transient, transient_for.
  // A null transient_for prints null, which ends the nesting.
  WindowRef inner{"1", std::nullopt, std::nullopt, std::nullopt, false, nullptr};
  // The chain 2 -> 1 prints as an object nested inside transient_for, two levels deep.
  full.transient_for =
      WindowRef{"2", "app", std::nullopt, std::nullopt, true, std::make_shared<WindowRef>(inner)};
  full.output = "DP-1";
  full.stacking_order = 3;
  full.is_active = true;
  full.exclude_from_capture = false;
  full.keep_above = true;

  // Counts left unset print null, but wl_output_count prints 0. The expected doctor line shows
  // this.
  DoctorReport doctor{"wayland-1", "sway", {}};
  doctor.globals.virtual_pointer = 2;
  doctor.globals.screencopy = 3;
  doctor.globals.xdg_output = 3;
  doctor.globals.wl_seat = 9;
  doctor.globals.wl_shm = 1;

  // The key "ok" is inserted before "ended", yet the output lists "ended" first, so objects print
  // in key order rather than insertion order.
  json::Object session_end;
  session_end["ok"] = true;
  session_end["ended"] = true;
  json::Object activated;
  activated["activated"] = "42";

  const Case cases[] = {
      {"screens", [] { return print_screens({dp1()}); },
       R"([{"id":"DP-1","name":"DP-1","geometry":{"x":0,"y":0,"width":2560,"height":1440},)"
       R"("scale":1.0,"refresh_millihz":59951,"is_active":true,"is_primary":true}])"},
      {"empty screens", [] { return print_screens({}); }, "[]"},
      {"scales",
       [=] {
         // with_scale(2) prints 2.0, so an integral double keeps its ".0". The last three scales
         // print null.
         return print_screens({with_scale(1.25), with_scale(2), with_scale(std::nullopt),
                               with_scale(kNan), with_scale(kInf), with_scale(-kInf)});
       },
       R"([{"id":"DP-1","name":"DP-1","geometry":{"x":0,"y":0,"width":2560,"height":1440},)"
       R"("scale":1.25,"refresh_millihz":null,"is_active":false,"is_primary":false},)"
       R"({"id":"DP-1","name":"DP-1","geometry":{"x":0,"y":0,"width":2560,"height":1440},)"
       R"("scale":2.0,"refresh_millihz":null,"is_active":false,"is_primary":false},)"
       R"({"id":"DP-1","name":"DP-1","geometry":{"x":0,"y":0,"width":2560,"height":1440},)"
       R"("scale":null,"refresh_millihz":null,"is_active":false,"is_primary":false},)"
       R"({"id":"DP-1","name":"DP-1","geometry":{"x":0,"y":0,"width":2560,"height":1440},)"
       R"("scale":null,"refresh_millihz":null,"is_active":false,"is_primary":false},)"
       R"({"id":"DP-1","name":"DP-1","geometry":{"x":0,"y":0,"width":2560,"height":1440},)"
       R"("scale":null,"refresh_millihz":null,"is_active":false,"is_primary":false},)"
       R"({"id":"DP-1","name":"DP-1","geometry":{"x":0,"y":0,"width":2560,"height":1440},)"
       R"("scale":null,"refresh_millihz":null,"is_active":false,"is_primary":false}])"},
      {"empty windows", [] { return print_windows({}); }, "[]"},
      {"window escapes",
       [] { return print_windows({bare_window("1", "\"\\\t\x01\x1f/\x7f\xc3\xa9\n")}); },
       "[{\"id\":\"1\",\"title\":\"\\\"\\\\\\t\\u0001\\u001f/\x7f\xc3\xa9\\n\","
       R"("geometry":{"x":0,"y":0,"width":0,"height":0},"pid":null,"desktop_file_name":null,)"
       R"("resource_class":null,"resource_name":null,"window_role":null,"window_type":null,)"
       R"("is_dock":null,"is_desktop":null,"is_visible":null,"is_minimized":null,)"
       R"("is_normal_window":null,"is_dialog":null,"transient":null,"transient_for":null,)"
       R"("output":null,"stacking_order":0,"is_active":false,"exclude_from_capture":false,)"
       R"("keep_above":null}])"},
      {"full window", [=] { return print_windows({full}); },
       R"([{"id":"7","title":"Terminal","geometry":{"x":-10,"y":20,"width":800,"height":600},)"
       R"("pid":4294967295,"desktop_file_name":"foot","resource_class":"foot",)"
       R"("resource_name":"foot","window_role":"","window_type":"normal","is_dock":false,)"
       R"("is_desktop":false,"is_visible":true,"is_minimized":false,"is_normal_window":true,)"
       R"("is_dialog":false,"transient":true,"transient_for":{"id":"2","desktop_file_name":"app",)"
       R"("resource_class":null,"resource_name":null,"transient":true,"transient_for":)"
       R"({"id":"1","desktop_file_name":null,"resource_class":null,"resource_name":null,)"
       R"("transient":false,"transient_for":null}},"output":"DP-1","stacking_order":3,)"
       R"("is_active":true,"exclude_from_capture":false,"keep_above":true}])"},
      {"no frontmost app", [] { return print_app_info(std::nullopt); }, "null"},
      {"frontmost app",
       [] {
         return print_app_info(AppInfo{"org.foot", "foot"});
       },
       R"({"bundleId":"org.foot","displayName":"foot"})"},
      {"doctor", [=] { return print_doctor_report(doctor); },
       R"({"wayland_display":"wayland-1","compositor":"sway","globals":{"virtual_pointer":2,)"
       R"("virtual_keyboard":null,"screencopy":3,"foreign_toplevel_wlr":null,)"
       R"("foreign_toplevel_ext":null,"xdg_output":3,"wl_output_count":0,"wl_seat":9,)"
       R"("wl_shm":1}})"},
      {"session-end", [=] { return print_json_value(JsonValue(session_end)); },
       R"({"ended":true,"ok":true})"},
      {"activate-window", [=] { return print_json_value(JsonValue(activated)); },
       R"({"activated":"42"})"},
      {"screenshot",
       [] {
         // The fields are base64, width, height, displayWidth, displayHeight, displayId, originX,
         // originY; a negative originX prints with its sign.
         return print_screenshot_result({"/9j/4A==", 1313, 876, 3000, 2000, "DP-2", -1920, 0});
       },
       R"({"base64":"/9j/4A==","width":1313,"height":876,"displayWidth":3000,)"
       R"("displayHeight":2000,"displayId":"DP-2","originX":-1920,"originY":0})"},
      {"zoom",
       [] {
         // The width is the largest uint32 and the height is zero, so both ends of the range print
         // as plain integers.
         return print_encoded_image({"QUJD", 4294967295u, 0});
       },
       R"({"base64":"QUJD","width":4294967295,"height":0})"},
      {"pointer-move",
       [] {
         // An empty optional "raised" drops the key altogether rather than printing null. Compare
         // the next case.
         return print_pointer_result({"move", -10, 20, std::nullopt});
       },
       R"({"action":"move","x":-10,"y":20})"},
      {"pointer raised",
       [] {
         // The int32 extremes print without wrapping, and a raised app appears as a nested AppInfo
         // object.
         return print_pointer_result({"click", -2147483648, 2147483647, AppInfo{"a", "b"}});
       },
       R"({"action":"click","x":-2147483648,"y":2147483647,"raised":{"bundleId":"a",)"
       R"("displayName":"b"}})"},
      {"pointer-drag",
       [] {
         return print_drag_result({"drag", 1, -2, 3, -4});
       },
       R"({"action":"drag","fromX":1,"fromY":-2,"toX":3,"toY":-4})"},
      {"left-mouse-up",
       [] {
         return print_mouse_button_result({"left-mouse-up", "left", false});
       },
       R"({"action":"left-mouse-up","button":"left","isHeld":false})"},
      {"key-sequence",
       [] {
         // repeat and durationMs are each written only when set. Here only repeat is set.
         return print_key_result({"key", {"ctrl", "c"}, 1u, std::nullopt});
       },
       R"({"action":"key","keys":["ctrl","c"],"repeat":1})"},
      {"hold-key",
       [] {
         return print_key_result({"hold-key", {"a"}, std::nullopt, 500u});
       },
       R"({"action":"hold-key","keys":["a"],"durationMs":500})"},
      {"key without either",
       [] {
         // When neither option is set, both keys are left out, and an empty key list still prints
         // as [].
         return print_key_result({"key", {}, std::nullopt, std::nullopt});
       },
       R"({"action":"key","keys":[]})"},
      {"type",
       [] {
         return print_type_result({"type", "h\xc3\xa9", 18446744073709551615u});
       },
       "{\"action\":\"type\",\"text\":\"h\xc3\xa9\",\"charCount\":18446744073709551615}"},
  };
  // Each record must be exactly one line followed by a single newline.
  for (const Case& c : cases) EXPECT_EQ(captured(c.print), c.line + "\n") << c.what;
}

// The float rule, seen through a screen's scale.
TEST(Output, FloatFormat) {
  // The cases show integral values getting ".0", and shortest round-trip digits (4/3 needs 17).
  // The exponent form is used from 1e16 up and from 1e-6 down, written as e+16 or e-6 with no zero
  // padding. 1e-5 stays in plain decimal and -0.0 keeps its sign.
  const std::pair<double, const char*> cases[] = {
      {1.0, "1.0"},
      {1.25, "1.25"},
      {0.00001, "0.00001"},
      {1e16, "1e+16"},
      {1.5e16, "1.5e+16"},
      {1e-6, "1e-6"},
      {2.5e-7, "2.5e-7"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {1440.0, "1440.0"},
      {1e15, "1000000000000000.0"},
      {4.0 / 3.0, "1.3333333333333333"},
      {-1.5, "-1.5"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
  };
  for (const auto& [value, text] : cases) {
    std::string line = captured([v = value] { return print_screens({with_scale(v)}); });
    // The trailing comma is included so the whole number has to match, not just a prefix of a
    // longer one.
    EXPECT_NE(line.find(std::string("\"scale\":") + text + ","), std::string::npos)
        << text << " in " << line;
  }
}

TEST(Output, WriteFailureIsReportedNotFatal) {
  // With SIGPIPE ignored, a write to a pipe with no reader fails with EPIPE instead of killing the
  // test process.
  signal(SIGPIPE, SIG_IGN);  // as the program's start-up does

  // Every write to /dev/full fails with ENOSPC.
  int full = open("/dev/full", O_WRONLY);
  ASSERT_GE(full, 0);
  // print_app_info(nullopt) tries to write "null" plus a newline, so the failure surfaces as an
  // error result and not as a crash.
  Result<void> r = with_stdout(full, [] { return print_app_info(std::nullopt); });
  close(full);
  ASSERT_FALSE(r.has_value());
  // The message joins a fixed prefix, the system's error text and the errno number.
  EXPECT_EQ(r.error().join(), "failed printing to stdout: No space left on device (os error 28)");

  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // With its read end closed, the pipe has no reader, so writing to it gives EPIPE.
  close(fds[0]);
  r = with_stdout(fds[1], [] { return print_app_info(std::nullopt); });
  close(fds[1]);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().join(), "failed printing to stdout: Broken pipe (os error 32)");
}

}  // namespace
}  // namespace paneweld
