// The compositor connection: how it is found, what the registry snapshot keeps, the
// doctor report, and the texts of connection and dispatch failures.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "fake_compositor/session.h"
#include "screens.h"
#include "wayland.h"

namespace paneweld {
namespace {

// Every connection failure is this context followed by the library's own text, joined with ": ".
const char* const kConnect =
    "failed to connect to the Wayland compositor (is WAYLAND_DISPLAY set?)";

// Clears each variable the tests touch, both those that locate the compositor and those compositor
// detection reads, so no case inherits another's setting.
void clear_environment() {
  for (const char* name : {"WAYLAND_DISPLAY", "WAYLAND_SOCKET", "XDG_RUNTIME_DIR", "SWAYSOCK",
                           "HYPRLAND_INSTANCE_SIGNATURE", "NIRI_SOCKET"})
    unsetenv(name);
}

class Wayland : public testing::Test {
 protected:
  void SetUp() override { clear_environment(); }
};

// The error line of a failed connection, with what reached stderr meanwhile.
std::pair<std::string, std::string> connect_error() {
  // Stderr is captured around the connect to check the library printed nothing. A success reads as
  // "connected", so an unexpected connection shows as a plain mismatch.
  testing::internal::CaptureStderr();
  auto session = connect_wayland();
  std::string err = testing::internal::GetCapturedStderr();
  return {session ? "connected" : session.error().join(": "), err};
}

TEST_F(Wayland, ConnectionFailuresAreTheLibraryTextsUnderOneContext) {
  // The empty scenario still serves a socket named wayland-fake under runtime_dir, so each failure
  // comes from the display name, the runtime directory or WAYLAND_SOCKET. A relative runtime
  // directory counts as none. Any WAYLAND_SOCKET that is not a whole number naming an open
  // descriptor fails, even with a working display set.
  fake::FakeCompositor compositor("");
  const std::string dir = compositor.runtime_dir();
  struct Case {
    const char* what;
    std::optional<std::string> display, runtime, socket;
    const char* text;
  } cases[] = {
      {"no display", std::nullopt, dir, std::nullopt, "Could not find wayland compositor"},
      {"no runtime dir", "wayland-fake", std::nullopt, std::nullopt,
       "Could not find wayland compositor"},
      {"relative runtime dir", "wayland-fake", "relative/run", std::nullopt,
       "Could not find wayland compositor"},
      {"no such socket", "wayland-none", dir, std::nullopt, "Could not find wayland compositor"},
      {"socket not a number", "wayland-fake", dir, "abc",
       "WAYLAND_SOCKET was set but contained garbage"},
      {"socket with tail", "wayland-fake", dir, "5x",
       "WAYLAND_SOCKET was set but contained garbage"},
      {"empty socket", "wayland-fake", dir, "", "WAYLAND_SOCKET was set but contained garbage"},
      {"closed descriptor", "wayland-fake", dir, "987",
       "WAYLAND_SOCKET was set but contained garbage"},
  };
  for (const Case& c : cases) {
    // setenv values outlive a case, so each case starts from a cleared environment.
    clear_environment();
    if (c.display) setenv("WAYLAND_DISPLAY", c.display->c_str(), 1);
    if (c.runtime) setenv("XDG_RUNTIME_DIR", c.runtime->c_str(), 1);
    if (c.socket) setenv("WAYLAND_SOCKET", c.socket->c_str(), 1);
    auto [error, err] = connect_error();
    EXPECT_EQ(error, std::string(kConnect) + ": " + c.text) << c.what;
    EXPECT_EQ(err, "") << c.what;
  }
}

TEST_F(Wayland, ConnectsByAbsolutePathAndByNonUtf8Name) {
  fake::FakeCompositor compositor("output\n", "wayland-\xff");
  // The raw bytes name the socket, but doctor cannot show them.
  auto session = connect_wayland();
  ASSERT_TRUE(session) << session.error().join(": ");
  EXPECT_EQ(build_doctor_report(*session).wayland_display, "<unset>");

  // An absolute path in WAYLAND_DISPLAY is used as it stands, here with XDG_RUNTIME_DIR unset and
  // a socket name that is not UTF-8.
  setenv("WAYLAND_DISPLAY", (compositor.runtime_dir() + "/wayland-\xff").c_str(), 1);
  unsetenv("XDG_RUNTIME_DIR");
  auto by_path = connect_wayland();
  ASSERT_TRUE(by_path) << by_path.error().join(": ");
  EXPECT_EQ(by_path->globals().outputs.size(), 1u);
}

TEST_F(Wayland, ConnectsThroughAnInheritedSocket) {
  fake::FakeCompositor compositor("output\n");
  // The test connects the socket itself and hands over only the descriptor number.
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string path = compositor.runtime_dir() + "/wayland-fake";
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  unsetenv("WAYLAND_DISPLAY");
  setenv("WAYLAND_SOCKET", std::to_string(fd).c_str(), 1);

  auto session = connect_wayland();
  ASSERT_TRUE(session) << session.error().join(": ");
  // connect_wayland takes the descriptor out of the environment and marks it close-on-exec, so a
  // program started later neither sees nor inherits it.
  EXPECT_EQ(std::getenv("WAYLAND_SOCKET"), nullptr);
  EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
  DoctorReport report = build_doctor_report(*session);
  // No WAYLAND_DISPLAY is set on this path, hence "<unset>".
  EXPECT_EQ(report.wayland_display, "<unset>");
  EXPECT_EQ(report.globals.wl_output_count, 1u);
}

TEST_F(Wayland, RegistrySnapshotKeepsTheLastOfEachAndEveryOutputInOrder) {
  // The seat is advertised twice (version 7, then 5). wl_shm appears only under other spellings,
  // and xdg-output only under a v2 manager name.
  fake::FakeCompositor compositor(
      "global wl_seat 7\n"
      "output version=2\n"
      "global zwlr_virtual_pointer_manager_v1 2\n"
      "output version=3\n"
      "global wl_seat 5\n"
      "global Wl_shm 1\n"
      "global wl_shm_v2 1\n"
      "global zxdg_output_manager_v2 3\n"
      "global zwlr_screencopy_manager_v1 3\n"
      "output version=4\n"
      "global ext_foreign_toplevel_list_v1 1\n"
      "global zwp_virtual_keyboard_manager_v1 1\n"
      "global zwlr_foreign_toplevel_manager_v1 3\n"
      "global wl_compositor 6\n");
  // SWAYSOCK counts as soon as it is present, even when empty.
  setenv("SWAYSOCK", "", 1);
  auto session = connect_wayland();
  ASSERT_TRUE(session) << session.error().join(": ");
  const Globals& g = session->globals();
  // Every output is kept in advertisement order, with increasing global names.
  ASSERT_EQ(g.outputs.size(), 3u);
  EXPECT_LT(g.outputs[0].name, g.outputs[1].name);
  EXPECT_LT(g.outputs[1].name, g.outputs[2].name);
  EXPECT_EQ(g.outputs[0].version, 2u);
  EXPECT_EQ(g.outputs[2].version, 4u);
  ASSERT_TRUE(g.wl_seat);
  // For a repeated global the later one is kept: version 5, advertised after the second output.
  EXPECT_EQ(g.wl_seat->version, 5u);
  EXPECT_GT(g.wl_seat->name, g.outputs[1].name);
  // Globals match by exact interface name, so Wl_shm, wl_shm_v2 and zxdg_output_manager_v2 leave
  // these empty.
  EXPECT_FALSE(g.wl_shm);
  EXPECT_FALSE(g.xdg_output);

  DoctorReport report = build_doctor_report(*session);
  EXPECT_EQ(report.wayland_display, "wayland-fake");
  EXPECT_EQ(report.compositor, "sway");
  EXPECT_EQ(report.globals.wl_output_count, 3u);
  EXPECT_EQ(report.globals.wl_seat, 5u);
  EXPECT_EQ(report.globals.virtual_pointer, 2u);
  EXPECT_EQ(report.globals.virtual_keyboard, 1u);
  EXPECT_EQ(report.globals.screencopy, 3u);
  EXPECT_EQ(report.globals.foreign_toplevel_wlr, 3u);
  EXPECT_EQ(report.globals.foreign_toplevel_ext, 1u);
  EXPECT_EQ(report.globals.xdg_output, std::nullopt);
  EXPECT_EQ(report.globals.wl_shm, std::nullopt);
}

TEST_F(Wayland, DoctorWithNoneOfTheGlobals) {
  fake::FakeCompositor compositor("global wl_compositor 4\n");
  auto session = connect_wayland();
  ASSERT_TRUE(session) << session.error().join(": ");
  DoctorReport report = build_doctor_report(*session);
  EXPECT_EQ(report.compositor, "unknown");
  EXPECT_EQ(report.globals.wl_output_count, 0u);
  for (auto v :
       {report.globals.virtual_pointer, report.globals.virtual_keyboard, report.globals.screencopy,
        report.globals.foreign_toplevel_wlr, report.globals.foreign_toplevel_ext,
        report.globals.xdg_output, report.globals.wl_seat, report.globals.wl_shm})
    EXPECT_EQ(v, std::nullopt);
}

// Presence alone counts, including an empty value or one that is not UTF-8, and hyprland and sway
// each win over niri.
TEST_F(Wayland, CompositorKindIsTheFirstVariablePresent) {
  struct Case {
    std::vector<std::pair<const char*, const char*>> vars;
    const char* kind;
  } cases[] = {
      {{}, "unknown"},
      {{{"NIRI_SOCKET", "/x"}}, "niri"},
      {{{"NIRI_SOCKET", "/x"}, {"HYPRLAND_INSTANCE_SIGNATURE", "sig"}}, "hyprland"},
      {{{"NIRI_SOCKET", "/x"}, {"SWAYSOCK", ""}}, "sway"},
      {{{"HYPRLAND_INSTANCE_SIGNATURE", "\xff\xfe"}}, "hyprland"},
  };
  for (const Case& c : cases) {
    clear_environment();
    for (auto [name, value] : c.vars) setenv(name, value, 1);
    EXPECT_EQ(detect_compositor(), c.kind);
  }
}

// bad-event gives the opcode and, after a colon, the argument words to send. The texts are
// libwayland's: the first names only the interface, the second also the object id 3.
TEST_F(Wayland, MalformedEventsReadAsBadMessages) {
  struct Case {
    const char* bad_event;
    const char* text;
  } cases[] = {
      // wl_output has no event 9.
      {"9", "Bad message for object wl_output on opcode 9"},
      // A mode event (opcode 1) one word long.
      {"1:1", "Bad message for object wl_output@3 on opcode 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bad_event);
    fake::FakeCompositor compositor(std::string("output bad-event=") + c.bad_event + "\n");
    auto session = connect_wayland();
    ASSERT_TRUE(session);
    testing::internal::CaptureStderr();
    auto screens = list_screens(*session);
    // The malformed event prints nothing to stderr and surfaces only as the error, under the
    // roundtrip context.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_FALSE(screens);
    std::string line = screens.error().join(": ");
    EXPECT_EQ(line, std::string("failed the output-enumeration roundtrip: ") + c.text);
  }
}

}  // namespace
}  // namespace paneweld
