// Toplevel listing and activation against the fake compositor: the ext list, closed and
// blank toplevels, several activated ones, and the failures no real compositor shows.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "fake_compositor/session.h"
#include "json/writer.h"
#include "wm.h"

namespace paneweld {
namespace {

// Listing and frontmost fail with this when neither toplevel protocol is advertised.
constexpr const char* kNoProtocol =
    "compositor advertises no foreign-toplevel protocol (wlr or ext)";
// Activation fails with this without the wlr manager, even when the ext list is present.
constexpr const char* kNeedsWlr =
    "activate-window requires zwlr_foreign_toplevel_management (not advertised)";

// The id the tests expect for the toplevel at first-seen position n of a connection. Closed
// toplevels still take a position, so the third toplevel is id(2) even after the second one
// closed.
std::string id(uint32_t n) {
  return std::to_string(0xFF000000u + n);
}

class Windows : public testing::Test {
 protected:
  void SetUp() override { unsetenv("WAYLAND_SOCKET"); }

  // Replaces any running compositor, so a test can switch scenarios midway.
  void start(const std::string& scenario) { compositor_.emplace(scenario); }

  // A new connection, as each run of the program makes; handle ids start over.
  WaylandSession& connect() {
    auto session = connect_wayland();
    EXPECT_TRUE(session) << session.error().join(": ");
    session_.reset();
    session_.emplace(std::move(*session));
    return *session_;
  }

  // On error the failure is recorded and an empty list returned, so later checks still run.
  std::vector<WindowInfo> windows() {
    auto listed = list_windows(connect());
    EXPECT_TRUE(listed) << listed.error().join(": ");
    return listed ? *listed : std::vector<WindowInfo>{};
  }

  std::optional<AppInfo> frontmost() {
    auto app = frontmost_app(connect());
    EXPECT_TRUE(app) << app.error().join(": ");
    return app ? *app : std::nullopt;
  }

  // Success becomes its JSON text and failure becomes "error: " plus the joined chain, so both
  // compare as one string.
  std::string activate(const std::string& window) {
    auto result = activate_window(connect(), window);
    return result ? json::to_string(*result) : "error: " + result.error().join(": ");
  }

  std::optional<fake::FakeCompositor> compositor_;
  std::optional<WaylandSession> session_;
};

// With the manager bound but no toplevel, listing and frontmost return nothing, and activation
// reports the id as not found.
TEST_F(Windows, NoToplevelsListsNothing) {
  start("toplevel-manager\nglobal wl_seat 7\n");
  EXPECT_TRUE(windows().empty());
  EXPECT_FALSE(frontmost());
  EXPECT_EQ(activate(id(0)), "error: window `" + id(0) + "` not found");
}

TEST_F(Windows, WlrClosedBlankAndSeveralActivated) {
  // States are wlr foreign-toplevel values: 0 maximized, 1 minimized, 2 activated, 3 fullscreen.
  // Gone closes, the blank toplevel is minimized and activated, and the last title carries a byte
  // that is not UTF-8.
  start(
      "toplevel-manager\n"
      "toplevel title=Editor app-id=org.example.editor state=2 state=0\n"
      "toplevel title=Gone app-id=gone state=2 closed=1\n"
      "toplevel title=\"   \" app-id=\" \t\" state=1,2,3\n"
      "toplevel app-id=late state=2 title=\"caf\xC3\xA9 \xFF\"\n");
  std::vector<WindowInfo> listed = windows();
  // Four toplevels with one closed leave three listed.
  ASSERT_EQ(listed.size(), 3u);

  // A later state event without "activated" cleared it.
  EXPECT_EQ(listed[0].id, id(0));
  EXPECT_EQ(listed[0].title, "Editor");
  EXPECT_EQ(listed[0].desktop_file_name, "org.example.editor");
  // stacking_order is the 0-based first-seen position.
  EXPECT_EQ(listed[0].stacking_order, 0u);
  EXPECT_FALSE(listed[0].is_active);

  // The closed one is gone and the later ones keep their first-seen positions.
  EXPECT_EQ(listed[1].id, id(2));
  EXPECT_EQ(listed[1].stacking_order, 2u);
  // A blank title is kept as sent, but a blank app id gives neither desktop_file_name nor
  // resource_class.
  EXPECT_EQ(listed[1].title, "   ");
  EXPECT_FALSE(listed[1].desktop_file_name);
  EXPECT_FALSE(listed[1].resource_class);
  EXPECT_TRUE(listed[1].is_active);
  // Minimized (state 1) shows as not visible.
  EXPECT_EQ(listed[1].is_minimized, true);
  EXPECT_EQ(listed[1].is_visible, false);

  EXPECT_EQ(listed[2].id, id(3));
  EXPECT_EQ(listed[2].stacking_order, 3u);
  EXPECT_EQ(listed[2].title, "caf\xC3\xA9 \xEF\xBF\xBD");  // repaired to UTF-8
  EXPECT_TRUE(listed[2].is_active);

  // The first activated wins; a blank app id and title fall back to the window id.
  auto app = frontmost();
  ASSERT_TRUE(app);
  // Editor's activation was cleared, so the first activated is the blank toplevel, id(2), and its
  // blank texts fall back to its id.
  EXPECT_EQ(app->bundle_id, id(2));
  EXPECT_EQ(app->display_name, id(2));
}

TEST_F(Windows, FrontmostBundleIdsFromDesktopFileNames) {
  struct Case {
    std::string toplevel;
    std::string bundle_id, display_name;
  };
  // One ".desktop" suffix is dropped after the app id is trimmed, and a bare ".desktop" leaves an
  // empty bundle id. Without an app id the window id stands in. The display name is the untrimmed
  // title, or the bundle id when there is no title.
  const Case cases[] = {
      {"app-id=x.desktop title=X", "x", "X"},
      {"app-id=x.desktop.desktop", "x", "x"},
      {"app-id=.desktop title=Dot", "", "Dot"},
      {"app-id=\" org.app.desktop \" title=\" Spaced \"", "org.app", " Spaced "},
      {"title=NoAppId", id(0), "NoAppId"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.toplevel);
    start("toplevel-manager\ntoplevel " + c.toplevel + "\n");
    auto app = frontmost();
    ASSERT_TRUE(app);
    EXPECT_EQ(app->bundle_id, c.bundle_id);
    EXPECT_EQ(app->display_name, c.display_name);
    // Dropping the compositor ends each case before the next scenario starts.
    compositor_.reset();
  }
}

TEST_F(Windows, ExtListWhenNoWlrManager) {
  start(
      "global wl_seat 7\n"
      "toplevel-list\n"
      "toplevel identifier=ext-one title=One app-id=one state=2\n"
      "toplevel identifier=\"\" title=Two\n"
      "toplevel identifier=ext-three title=Three closed=1\n");
  std::vector<WindowInfo> listed = windows();
  // The compositor's log shows the ext list was bound, at version 1.
  EXPECT_NE(compositor_->wait_for("bind ext_foreign_toplevel_list_v1 version 1"), "");
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].id, "ext-one");
  EXPECT_EQ(listed[0].title, "One");
  EXPECT_EQ(listed[0].desktop_file_name, "one");
  // An empty identifier leaves the protocol id.
  EXPECT_EQ(listed[1].id, id(1));
  EXPECT_EQ(listed[1].stacking_order, 1u);
  EXPECT_FALSE(listed[1].desktop_file_name);
  // The ext list carries no state, so every window is inactive, visible and not minimized.
  for (const WindowInfo& w : listed) {
    EXPECT_FALSE(w.is_active);
    EXPECT_EQ(w.is_visible, true);
    EXPECT_EQ(w.is_minimized, false);
  }

  // Nothing is activated on the ext list: the first toplevel is the frontmost.
  auto app = frontmost();
  ASSERT_TRUE(app);
  EXPECT_EQ(app->bundle_id, "one");
  EXPECT_EQ(app->display_name, "One");

  // Activation needs the wlr manager even when the ext list names the window.
  EXPECT_EQ(activate("ext-one"), std::string("error: ") + kNeedsWlr);
}

TEST_F(Windows, EveryToplevelTextThatIsNotUtf8IsRepaired) {
  const std::string fffd = "\xEF\xBF\xBD";
  start("toplevel-manager\ntoplevel title=\"T\xff\" app-id=\"org.\xc3.app\" state=2\n");
  std::vector<WindowInfo> wlr = windows();
  ASSERT_EQ(wlr.size(), 1u);
  EXPECT_EQ(wlr[0].title, "T" + fffd);
  EXPECT_EQ(wlr[0].desktop_file_name, "org." + fffd + ".app");
  auto app = frontmost();
  ASSERT_TRUE(app);
  EXPECT_EQ(app->bundle_id, "org." + fffd + ".app");
  EXPECT_EQ(app->display_name, "T" + fffd);

  // A second scenario in the same test repairs the ext list's identifier, title and app id the
  // same way.
  start(
      "toplevel-list\n"
      "toplevel identifier=\"id-\xfe\" title=\"\xed\xa0\x80\" app-id=\"\xf0\x9f\x98\"\n");
  std::vector<WindowInfo> ext = windows();
  ASSERT_EQ(ext.size(), 1u);
  EXPECT_EQ(ext[0].id, "id-" + fffd);
  EXPECT_EQ(ext[0].title, fffd + fffd + fffd);  // a surrogate: three bytes, each invalid
  EXPECT_EQ(ext[0].desktop_file_name, fffd);    // a cut-short sequence: one replacement
}

// With both advertised, ids are the wlr ones, id(0) rather than ext-one, and the log never
// mentions the ext list.
TEST_F(Windows, WlrWinsWhenBothAreAdvertised) {
  start(
      "toplevel-list\n"
      "toplevel-manager\n"
      "toplevel identifier=ext-one title=One\n");
  std::vector<WindowInfo> listed = windows();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].id, id(0));
  EXPECT_NE(compositor_->wait_for("bind zwlr_foreign_toplevel_manager_v1 version 3"), "");
  EXPECT_EQ(compositor_->log().find("ext_foreign_toplevel_list_v1"), std::string::npos);
}

TEST_F(Windows, ActivateSendsTheSeatToTheMatchingOpenToplevel) {
  start(
      "toplevel-manager\n"
      "global wl_seat 7\n"
      "toplevel title=First state=2\n"
      "toplevel title=Second\n"
      "toplevel title=Gone closed=1\n");
  // Success is a JSON object naming the activated id, and the compositor logs the activation for
  // the seat.
  EXPECT_EQ(activate(id(1)), "{\"activated\":\"" + id(1) + "\"}");
  EXPECT_NE(compositor_->wait_for("activate Second seat=wl_seat"), "");

  // Unknown ids cover a closed toplevel's id, an empty id, padded ids (nothing is trimmed) and an
  // ext-style id.
  for (const std::string& unknown :
       std::vector<std::string>{id(2), "", " " + id(0), id(0) + " ", "ext-1"})
    EXPECT_EQ(activate(unknown), "error: window `" + unknown + "` not found");
  // A failed activation sends nothing, so neither First nor Gone was activated.
  EXPECT_EQ(compositor_->log().find("activate First"), std::string::npos);
  EXPECT_EQ(compositor_->log().find("activate Gone"), std::string::npos);
}

// Without either protocol, listing and frontmost fail alike and activation reports the missing wlr
// manager. With the manager but no seat, activation fails without sending any request.
TEST_F(Windows, MissingProtocolsAndSeat) {
  start("global wl_seat 7\n");
  auto listed = list_windows(connect());
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().join(": "), kNoProtocol);
  auto app = frontmost_app(connect());
  ASSERT_FALSE(app);
  EXPECT_EQ(app.error().join(": "), kNoProtocol);
  EXPECT_EQ(activate("1"), std::string("error: ") + kNeedsWlr);
  compositor_.reset();

  start("toplevel-manager\ntoplevel title=One\n");
  EXPECT_EQ(activate(id(0)), "error: compositor does not advertise wl_seat");
  EXPECT_EQ(compositor_->log().find("activate"), std::string::npos);
}

TEST_F(Windows, BrokenEventIsTheLibraryErrorAlone) {
  // A toplevel event without its new handle.
  start("toplevel-manager bad-event=0:0\nglobal wl_seat 7\n");
  auto error_of = [](const auto& result) -> std::optional<ErrorChain> {
    if (result) return std::nullopt;
    return result.error();
  };
  // All three operations stop at the same malformed event, and each returns libwayland's text with
  // no context added.
  const std::optional<ErrorChain> errors[] = {
      error_of(list_windows(connect())),
      error_of(frontmost_app(connect())),
      error_of(activate_window(connect(), id(0))),
  };
  for (const std::optional<ErrorChain>& error : errors) {
    ASSERT_TRUE(error);
    // Object 3 is the manager: after the display and the registry.
    EXPECT_EQ(error->join(": "), "Bad message for object 3 on opcode toplevel");
  }
}

}  // namespace
}  // namespace paneweld
