// The pure parts of the toplevel listing: entries, state flags, WindowInfo values and the
// frontmost application.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "toplevels.h"
#include "wm.h"

namespace paneweld {
namespace {

// Builds a ToplevelWindow from the given fields; minimized keeps its default, and activated and
// index default to false and 0, which the later tests rely on.
ToplevelWindow toplevel(std::string id, std::optional<std::string> app_id,
                        std::optional<std::string> title, bool activated = false,
                        size_t index = 0) {
  ToplevelWindow t;
  t.id = std::move(id);
  t.app_id = std::move(app_id);
  t.title = std::move(title);
  t.activated = activated;
  t.index = index;
  return t;
}

TEST(FindOrInsertToplevel, NewHandlesAppendInOrderAndKnownOnesAreFoundByIdentity) {
  struct FakeHandle {};
  FakeHandle a, b;
  ToplevelState<FakeHandle> state;
  EXPECT_EQ(find_or_insert_toplevel(state, &a, 4278190080u), 0u);
  EXPECT_EQ(find_or_insert_toplevel(state, &b, 4278190081u), 1u);
  // Found by the pointer, not by the id it would get.
  EXPECT_EQ(find_or_insert_toplevel(state, &a, 7), 0u);
  // Both vectors still hold two entries, so the repeated lookup of &a added nothing.
  ASSERT_EQ(state.windows.size(), 2u);
  ASSERT_EQ(state.handles.size(), 2u);
  EXPECT_EQ(state.handles[1], &b);

  const ToplevelWindow& second = state.windows[1];
  EXPECT_EQ(second.id, "4278190081");
  EXPECT_EQ(second.index, 1u);
  EXPECT_FALSE(second.app_id);
  EXPECT_FALSE(second.title);
  EXPECT_FALSE(second.activated);
  EXPECT_FALSE(second.minimized);
}

TEST(ApplyToplevelState, EachArrayReplacesBothFlags) {
  ToplevelWindow w;
  std::vector<uint32_t> activated_and_minimized = {0, 2, 3, 1, 99};
  apply_toplevel_state(w, activated_and_minimized);
  EXPECT_TRUE(w.activated);
  EXPECT_TRUE(w.minimized);

  // The earlier call set both flags and this array clears both, so each call replaces the flags
  // rather than adding to them.
  std::vector<uint32_t> maximized_only = {0};
  apply_toplevel_state(w, maximized_only);
  EXPECT_FALSE(w.activated);
  EXPECT_FALSE(w.minimized);

  apply_toplevel_state(w, std::vector<uint32_t>{2});
  // An empty array also counts as a full replacement: activated ends false whatever {2} set.
  apply_toplevel_state(w, {});
  EXPECT_FALSE(w.activated);
}

TEST(DropClosedToplevels, KeepsOpenOnesInOrderWithTheirIndexes) {
  std::vector<ToplevelWindow> list = {
      toplevel("", "a", "A", false, 0), toplevel("11", "b", "B", false, 1),
      toplevel("", "c", "C", false, 2), toplevel("13", "d", "D", false, 3)};
  // The test expects entries whose id is empty to count as closed and be removed, with the
  // survivors kept in their original order.
  drop_closed_toplevels(list);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id, "11");
  EXPECT_EQ(list[1].id, "13");
  // stacking_order is the first-seen index, so the gap stays.
  auto infos = collect_window_infos(list);
  EXPECT_EQ(infos[0].stacking_order, 1u);
  EXPECT_EQ(infos[1].stacking_order, 3u);
}

TEST(WindowInfoFromToplevel, FixedAndDerivedValues) {
  ToplevelWindow t = toplevel("4278190085", " org.foot ", "  ", true, 4);
  t.minimized = true;
  // Geometry, pid, role, type and output come out fixed. Titles and app_ids pass through
  // untrimmed. is_visible is false here because the window is minimized. stacking_order comes from
  // index (4).
  WindowInfo w = window_info_from_toplevel(t);
  EXPECT_EQ(w.id, "4278190085");
  EXPECT_EQ(w.title, "  ");  // titles are not trimmed
  EXPECT_EQ(w.geometry.x, 0);
  EXPECT_EQ(w.geometry.y, 0);
  EXPECT_EQ(w.geometry.width, 0);
  EXPECT_EQ(w.geometry.height, 0);
  EXPECT_FALSE(w.pid);
  EXPECT_EQ(w.desktop_file_name, " org.foot ");  // untrimmed
  EXPECT_EQ(w.resource_class, " org.foot ");
  EXPECT_FALSE(w.resource_name);
  EXPECT_FALSE(w.window_role);
  EXPECT_FALSE(w.window_type);
  EXPECT_EQ(w.is_dock, false);
  EXPECT_EQ(w.is_desktop, false);
  EXPECT_EQ(w.is_visible, false);
  EXPECT_EQ(w.is_minimized, true);
  EXPECT_EQ(w.is_normal_window, true);
  EXPECT_EQ(w.is_dialog, false);
  EXPECT_EQ(w.transient, false);
  EXPECT_FALSE(w.transient_for);
  EXPECT_FALSE(w.output);
  EXPECT_EQ(w.stacking_order, 4u);
  EXPECT_TRUE(w.is_active);
  EXPECT_FALSE(w.exclude_from_capture);
  EXPECT_EQ(w.keep_above, false);
}

TEST(WindowInfoFromToplevel, MissingOrBlankAppIdAndTitle) {
  // desktop_file_name is the expected value for both desktop_file_name and resource_class;
  // shown_title is the expected title.
  struct Case {
    std::optional<std::string> app_id;
    std::optional<std::string> title;
    std::optional<std::string> desktop_file_name;
    std::string shown_title;
  };
  // The expected results: an app_id that is absent, empty or only whitespace gives no
  // desktop_file_name, and an absent title reads as "". A non-blank app_id or title is kept as
  // given, spaces included.
  const Case cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, ""},
      {"", "", std::nullopt, ""},
      {" \t\n", "x", std::nullopt, "x"},
      {"\xE3\x80\x80", "t", std::nullopt, "t"},  // U+3000 ideographic space is blank
      {"a", " t ", "a", " t "},
  };
  for (const Case& c : cases) {
    WindowInfo w = window_info_from_toplevel(toplevel("4278190080", c.app_id, c.title));
    EXPECT_EQ(w.desktop_file_name, c.desktop_file_name) << c.app_id.value_or("<none>");
    EXPECT_EQ(w.resource_class, c.desktop_file_name);
    EXPECT_EQ(w.title, c.shown_title);
    // Every case builds with activated and minimized false, so visible is true and active false
    // throughout.
    EXPECT_EQ(w.is_visible, true);
    EXPECT_EQ(w.is_minimized, false);
    EXPECT_FALSE(w.is_active);
  }
}

TEST(FrontmostApp, ChoosesTheFirstActivatedElseTheFirst) {
  // An empty list yields no AppInfo at all.
  EXPECT_FALSE(app_info_of_frontmost({}));

  std::vector<ToplevelWindow> none_active = {toplevel("1", "first", "First"),
                                             toplevel("2", "second", "Second")};
  auto app = app_info_of_frontmost(none_active);
  ASSERT_TRUE(app);
  EXPECT_EQ(app->bundle_id, "first");
  EXPECT_EQ(app->display_name, "First");

  std::vector<ToplevelWindow> two_active = {toplevel("1", "first", "First"),
                                            toplevel("2", "second", "Second", true),
                                            toplevel("3", "third", "Third", true)};
  // Two windows are activated, and the earlier one ("second") is chosen.
  app = app_info_of_frontmost(two_active);
  ASSERT_TRUE(app);
  EXPECT_EQ(app->bundle_id, "second");
  EXPECT_EQ(app->display_name, "Second");
}

TEST(FrontmostApp, BundleIdAndDisplayNameRules) {
  struct Case {
    std::string id;
    std::optional<std::string> app_id;
    std::optional<std::string> title;
    std::optional<std::string> bundle_id;  // absent: no AppInfo
    std::string display_name;
  };
  // Trace of "  x.desktop  ": trimmed to "x.desktop", then the suffix goes, leaving "x".
  // "x.desktop.desktop" also gives "x", so the suffix is stripped repeatedly, while "x.DESKTOP"
  // keeps its suffix because the match is case-sensitive. A blank app_id falls back to the window
  // id, which loses the suffix the same way ("id.desktop" gives "id"). A blank title falls back to
  // the bundle id.
  const Case cases[] = {
      {"7", "org.foot", "Foot", "org.foot", "Foot"},
      {"7", "x.desktop", "T", "x", "T"},
      {"7", "x.desktop.desktop", "T", "x", "T"},
      {"7", ".desktop", std::nullopt, "", ""},
      {"7", "  x.desktop  ", "T", "x", "T"},  // trimmed before the suffix goes
      {"7", "x.desktop ", "T", "x", "T"},
      {"7", "x.DESKTOP", "T", "x.DESKTOP", "T"},
      {"7", " a b ", " T ", "a b", " T "},            // display name untrimmed
      {"4278190080", "   ", "T", "4278190080", "T"},  // blank app_id: the window id
      {"4278190080", std::nullopt, std::nullopt, "4278190080", "4278190080"},
      {"id.desktop", std::nullopt, "T", "id", "T"},
      {"7", "app", "   ", "app", "app"},  // blank title: the bundle id
      {"7", "app", "", "app", "app"},
      {" ", "\t", "T", std::nullopt, ""},  // nothing names the app
  };
  for (const Case& c : cases) {
    auto app = app_info_of_frontmost({toplevel(c.id, c.app_id, c.title)});
    SCOPED_TRACE(c.app_id.value_or("<none>") + " / " + c.id);
    // Presence is asserted first, so *c.bundle_id below is read only when a value is expected.
    ASSERT_EQ(app.has_value(), c.bundle_id.has_value());
    if (!app) continue;
    EXPECT_EQ(app->bundle_id, *c.bundle_id);
    EXPECT_EQ(app->display_name, c.display_name);
  }
}

}  // namespace
}  // namespace paneweld
