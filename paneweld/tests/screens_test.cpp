// Output enumeration against the fake compositor (event rules no real compositor shows),
// and the screen record and display selection rules as plain functions.
#include <gtest/gtest.h>

#include <cstdlib>

#include "capture.h"
#include "fake_compositor/session.h"
#include "json/reader.h"
#include "screens.h"
#include "wayland.h"

namespace paneweld {
namespace {

class Screens : public testing::Test {
 protected:
  // A leftover WAYLAND_SOCKET is taken before WAYLAND_DISPLAY, and an invalid one fails the
  // connection outright, so it is cleared to let every test reach the fake compositor's socket.
  void SetUp() override { unsetenv("WAYLAND_SOCKET"); }

  // Failures become exceptions carrying the joined error chain, so a test fails with the library's
  // own text. The session stays in session_ for later calls such as list_screens, and a second
  // call replaces both compositor and session.
  std::vector<OutputEntry> enumerate(const std::string& scenario) {
    compositor_.emplace(scenario);
    auto session = connect_wayland();
    if (!session) throw std::runtime_error(session.error().join(": "));
    session_.emplace(std::move(*session));
    auto entries = enumerate_outputs(*session_);
    if (!entries) throw std::runtime_error(entries.error().join(": "));
    return *entries;
  }

  // Declared compositor first, so on teardown the session is destroyed before the compositor it
  // talks to.
  std::optional<fake::FakeCompositor> compositor_;
  std::optional<WaylandSession> session_;
};

// Only a mode whose flags carry wl_output's current bit (1) sets the mode. A's second mode,
// flagged 3, gives 3840x2160, and its first, flagged 2, is skipped. C's flags 5 carry an unknown
// bit, and its flag-0 mode is not current.
TEST_F(Screens, WithoutXdgOutputTheModeAndIntegerScaleDecide) {
  auto entries = enumerate(
      "output name=A mode=1280x720@30000:2 mode=3840x2160@60000:3 scale=2\n"
      "output name=B mode=1920x1080@-5\n"
      "output name=C mode=800x600@60000:5 mode=640x480@60000:0 scale=-1\n"
      "output name=D mode=1000x500@60000 scale=0\n");
  ASSERT_EQ(entries.size(), 4u);
  const OutputInfo& a = entries[0].info;
  EXPECT_EQ(a.mode_width, 3840);
  EXPECT_EQ(a.refresh_mhz, 60000);
  EXPECT_FALSE(a.logical_x);
  EXPECT_EQ(entries[1].info.refresh_mhz, 0);
  // Unknown flag bits and modes that are not current leave the mode unknown.
  EXPECT_FALSE(entries[2].info.mode_width);
  EXPECT_EQ(entries[2].info.scale, -1);
  EXPECT_EQ(entries[3].info.scale, 0);

  // Without xdg-output no entry has a logical position, so the first one is primary.
  EXPECT_EQ(primary_output_index(entries), 0u);
  ScreenInfo sa = screen_info_from_output(a, true);
  EXPECT_EQ(sa.geometry.x, 0);
  // Without a logical size the geometry is the mode over the integer scale: 3840x2160 / 2 =
  // 1920x1080.
  EXPECT_EQ(sa.geometry.width, 1920);
  EXPECT_EQ(sa.geometry.height, 1080);
  EXPECT_EQ(sa.scale, 2.0);
  ScreenInfo sc = screen_info_from_output(entries[2].info, false);
  // C has no current mode, so its size is 0x0, its scale of -1 reports as 1.0 and it has no
  // refresh.
  EXPECT_EQ(sc.geometry.width, 0);
  EXPECT_EQ(sc.geometry.height, 0);
  EXPECT_EQ(sc.scale, 1.0);
  EXPECT_EQ(sc.refresh_millihz, std::nullopt);
  ScreenInfo sd = screen_info_from_output(entries[3].info, false);
  // A scale of 0 is treated like 1, so D keeps its 1000-pixel mode width.
  EXPECT_EQ(sd.geometry.width, 1000);
  EXPECT_EQ(sd.scale, 1.0);
}

TEST_F(Screens, XdgOutputGivesLogicalGeometryAndAFallbackName) {
  auto entries = enumerate(
      "xdg-output version=3\n"
      "output name=DP-1 xdg-name=\"Monitor 1\" mode=2880x1620@60000 logical=1920,0,1920,1080\n"
      "output name=DP-2 xdg-name=\"Monitor 2\" order=xdg-first mode=1920x1080@60000 "
      "logical=0,0,1920,1080\n"
      "output version=3 xdg-name=\"Monitor 3\" logical=0,0,0,900 mode=1600x900@60000 scale=3\n");
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].info.name, "DP-1");
  EXPECT_EQ(entries[1].info.name, "DP-2");  // wl_output's name wins whichever comes first
  EXPECT_EQ(entries[2].info.name, "Monitor 3");
  // DP-2 is the first entry at logical 0,0. DP-1 sits at x 1920, and Monitor 3, also at the
  // origin, comes later.
  EXPECT_EQ(primary_output_index(entries), 1u);

  ScreenInfo s1 = screen_info_from_output(entries[0].info, false);
  EXPECT_EQ(s1.geometry.x, 1920);
  EXPECT_EQ(s1.geometry.width, 1920);
  // With xdg-output the scale is mode width over logical width: 2880 / 1920 = 1.5.
  EXPECT_EQ(s1.scale, 1.5);
  ScreenInfo s3 = screen_info_from_output(entries[2].info, false);
  // Monitor 3's logical width of 0 stays 0, and the reported scale is its integer scale 3 rather
  // than 1600 over 0.
  EXPECT_EQ(s3.geometry.width, 0);
  EXPECT_EQ(s3.geometry.height, 900);
  EXPECT_EQ(s3.scale, 3.0);
}

// The unnamed second output and THIRD both sit at 0,0, and only the earlier one, the unnamed
// output, is marked primary and active.
TEST_F(Screens, ListMarksExactlyThePrimaryAndNamesUnnamedOutputs) {
  enumerate(
      "xdg-output\n"
      "output name=LEFT logical=-1920,0,1920,1080 mode=1920x1080@60000\n"
      "output version=3 logical=0,0,1920,1080 mode=1920x1080@59940\n"
      "output name=THIRD logical=0,0,1280,720 mode=1280x720@60000\n");
  auto screens = list_screens(*session_);
  ASSERT_TRUE(screens) << screens.error().join(": ");
  ASSERT_EQ(screens->size(), 3u);
  const ScreenInfo& unnamed = (*screens)[1];
  // An output with neither a wl_output nor an xdg name gets "output-" plus its registry global
  // name, as both id and name.
  uint32_t global = session_->globals().outputs[1].name;
  EXPECT_EQ(unnamed.id, "output-" + std::to_string(global));
  EXPECT_EQ(unnamed.name, unnamed.id);
  EXPECT_EQ(unnamed.refresh_millihz, 59940u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ((*screens)[i].is_primary, i == 1);
    EXPECT_EQ((*screens)[i].is_active, i == 1);
  }
}

// Only a seat is advertised. enumerate_outputs succeeds with an empty list, while list_screens
// turns that into an error.
TEST_F(Screens, NoOutputsIsAnErrorForTheListOnly) {
  enumerate("global wl_seat 7\n");
  auto entries = enumerate_outputs(*session_);
  ASSERT_TRUE(entries);
  EXPECT_TRUE(entries->empty());
  auto screens = list_screens(*session_);
  ASSERT_FALSE(screens);
  EXPECT_EQ(screens.error().join(": "), "no wl_output advertised by the compositor");
}

TEST_F(Screens, ATurnedOutputScalesByItsModeTurnedTheSameWay) {
  // transform 1, 3, 5 and 7 are quarter turns; 2 is a half turn; 8 is no transform at all.
  auto entries = enumerate(
      "xdg-output\n"
      "output name=P1 mode=1920x1080@60000 transform=1 logical=0,0,1080,1920\n"
      "output name=P2 mode=3840x2160@60000 scale=2 transform=3 logical=1080,0,1080,1920\n"
      "output name=P3 mode=2880x1620@60000 transform=5 logical=2160,0,1080,1920\n"
      "output name=P4 mode=2880x1620@60000 transform=7 logical=3240,0,1080,1920\n"
      "output name=U mode=2560x1440@60000 transform=2 logical=4320,0,1280,720\n"
      "output name=X mode=1920x1080@60000 transform=8 logical=5600,0,1920,1080\n");
  // Scale is the mode, turned like the output, over the logical size. P1 gives 1080x1920 over
  // 1080x1920 = 1.0, P2 gives 2160x3840 over 1080x1920 = 2.0, and P3 and P4 give 1620x2880 over
  // 1080x1920 = 1.5. U's half turn keeps 2560x1440 over 1280x720 = 2.0.
  const std::pair<OutputTransform, double> want[] = {
      {OutputTransform::Rotate90, 1.0},  {OutputTransform::Rotate270, 2.0},
      {OutputTransform::Flipped90, 1.5}, {OutputTransform::Flipped270, 1.5},
      {OutputTransform::Rotate180, 2.0}, {OutputTransform::Normal, 1.0},
  };
  ASSERT_EQ(entries.size(), std::size(want));
  for (size_t i = 0; i < entries.size(); ++i) {
    SCOPED_TRACE(*entries[i].info.name);
    EXPECT_EQ(entries[i].info.transform, want[i].first);
    EXPECT_EQ(screen_info_from_output(entries[i].info, false).scale, want[i].second);
  }
  // The record carries no transform: the geometry is already the display's.
  ScreenInfo p1 = screen_info_from_output(entries[0].info, true);
  EXPECT_EQ(std::pair(p1.geometry.width, p1.geometry.height), std::pair(1080, 1920));

  // Without xdg-output the turned mode over the integer scale is the logical size.
  auto bare = enumerate("output name=B mode=3840x2160@60000 scale=2 transform=3\n");
  // B's 3840x2160 turned becomes 2160x3840, and over scale 2 gives 1080x1920.
  ScreenInfo b = screen_info_from_output(bare[0].info, true);
  EXPECT_EQ(std::pair(b.geometry.width, b.geometry.height), std::pair(1080, 1920));
  EXPECT_EQ(b.scale, 2.0);
}

TEST_F(Screens, CompositorTextsThatAreNotUtf8AreRepaired) {
  const std::string fffd = "\xEF\xBF\xBD";
  // Every text of an output, each holding bytes that are not UTF-8. Only the names are
  // kept; the others must not leak into anything.
  enumerate(
      "xdg-output\n"
      "output name=\"DP-\xff\xfe\" make=\"M\xc3\" model=\"\x80\" description=\"D\xff\" "
      "xdg-name=\"X\xff\" xdg-description=\"XD\xfe\" mode=1920x1080@60000 "
      "logical=0,0,1920,1080\n"
      "output version=3 xdg-name=\"Mon\xe9 2\" xdg-description=\"\xed\xa0\x80\" "
      "mode=1280x720@60000 logical=1920,0,1280,720\n"
      "shm\nscreencopy\n");
  auto screens = list_screens(*session_);
  ASSERT_TRUE(screens) << screens.error().join(": ");
  ASSERT_EQ(screens->size(), 2u);
  // Each invalid byte becomes one U+FFFD, so the two bytes after "DP-" yield two replacements, and
  // the id is this repaired text.
  EXPECT_EQ((*screens)[0].id, "DP-" + fffd + fffd);
  EXPECT_EQ((*screens)[0].name, (*screens)[0].id);
  EXPECT_EQ((*screens)[1].id, "Mon" + fffd + " 2");  // the xdg-output name, repaired too

  // The printed line is JSON.
  testing::internal::CaptureStdout();
  // print_screens writes one line to stdout. Capturing and parsing it shows the repaired texts
  // produce a valid two-element JSON array.
  ASSERT_TRUE(print_screens(*screens));
  std::string line = testing::internal::GetCapturedStdout();
  json::Value value;
  json::ReadError error;
  ASSERT_TRUE(json::read(line, value, error)) << line;
  ASSERT_TRUE(value.is_array());
  EXPECT_EQ(value.as_array().size(), 2u);

  // The repaired name is the one --display takes; the raw bytes no longer match.
  auto entries = enumerate_outputs(*session_);
  ASSERT_TRUE(entries);
  // Selection compares against the repaired name: the repaired text finds the first output, and
  // the raw bytes find nothing.
  auto chosen = select_display(*entries, "DP-" + fffd + fffd);
  ASSERT_TRUE(chosen) << chosen.error().join(": ");
  EXPECT_EQ(chosen->info.global_name, session_->globals().outputs[0].name);
  EXPECT_FALSE(select_display(*entries, std::string("DP-\xff\xfe")));
  auto shot = screenshot(*session_, "DP-" + fffd + fffd);
  ASSERT_TRUE(shot) << shot.error().join(": ");
  EXPECT_EQ(shot->display_id, "DP-" + fffd + fffd);
}

// Builds an entry with only a global name, an optional name and an optional logical position.
// Every other field keeps OutputInfo's defaults.
OutputEntry entry(uint32_t global, std::optional<std::string> name,
                  std::optional<std::pair<int, int>> position = std::nullopt) {
  OutputEntry e;
  e.info.global_name = global;
  e.info.name = std::move(name);
  if (position) {
    e.info.logical_x = position->first;
    e.info.logical_y = position->second;
  }
  return e;
}

TEST(SelectDisplay, ByExactNameOrThePrimary) {
  std::vector<OutputEntry> entries = {entry(7, "HDMI-A-1", std::pair{1920, 0}),
                                      entry(42, std::nullopt, std::pair{0, 0}),
                                      entry(9, "DP-1", std::pair{0, 0})};
  // chosen is the expected global name, or empty with the expected error text. No display picks
  // the primary, 42, the first entry at 0,0 ahead of DP-1. Names match exactly, with no case
  // folding and no trimming, and the output-42 fallback id is not accepted.
  struct Case {
    std::optional<std::string> display;
    std::optional<uint32_t> chosen;
    const char* error;
  } cases[] = {
      {std::nullopt, 42, nullptr},
      {"DP-1", 9, nullptr},
      {"HDMI-A-1", 7, nullptr},
      {"dp-1", std::nullopt, "display `dp-1` not found"},
      {" DP-1", std::nullopt, "display ` DP-1` not found"},
      {"output-42", std::nullopt, "display `output-42` not found"},
  };
  for (const Case& c : cases) {
    auto got = select_display(entries, c.display);
    if (c.chosen) {
      ASSERT_TRUE(got) << got.error().join(": ");
      EXPECT_EQ(got->info.global_name, *c.chosen);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().join(": "), c.error);
    }
  }
  // An empty list gives the no-output error even when a name is asked for.
  auto none = select_display({}, std::string("DP-1"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().join(": "), "no wl_output advertised by the compositor");
}

TEST(PrimaryOutput, FirstAtTheOriginElseTheFirst) {
  // With no positions the first entry is primary; otherwise the first at 0,0 wins, so B beats the
  // later C.
  EXPECT_EQ(primary_output_index({entry(1, "A"), entry(2, "B")}), 0u);
  EXPECT_EQ(primary_output_index({entry(1, "A", std::pair{5, 0}), entry(2, "B", std::pair{0, 0}),
                                  entry(3, "C", std::pair{0, 0})}),
            1u);
}

TEST(ScreenInfoFromOutput, NegativeLogicalSizesStay) {
  OutputInfo info;
  info.global_name = 3;
  info.logical_width = -10;
  info.logical_height = 20;
  info.mode_width = 100;
  info.scale = 2;
  ScreenInfo s = screen_info_from_output(info, false);
  // With no name the id falls back to "output-" plus the global name, 3 here.
  EXPECT_EQ(s.id, "output-3");
  // Negative logical sizes pass through unchanged, and the scale is the integer 2, not a ratio of
  // the 100-pixel mode to -10.
  EXPECT_EQ(s.geometry.width, -10);
  EXPECT_EQ(s.geometry.height, 20);
  EXPECT_EQ(s.scale, 2.0);
  EXPECT_FALSE(s.is_primary);
}

}  // namespace
}  // namespace paneweld
