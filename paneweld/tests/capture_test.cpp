// Screen capture, screenshot and zoom against the fake compositor: buffer descriptions,
// pixel layouts, the copy wait, the shared-memory file, and every failure in its order.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>

#include "capture.h"
#include "capture/encode.h"
#include "capture/screencopy.h"
#include "fake_compositor/pattern.h"
#include "fake_compositor/session.h"
#include "json/utf8.h"
#include "no_memfd.h"
#include "rgb_of.h"
#include "screens.h"

namespace paneweld {
namespace {

// Format codes as they are used in the fake compositor's scenario lines.
constexpr uint32_t XRGB = 1, ABGR = 0x34324241, RGB565 = 0x36314752;

// Builds one " buffer=format,w,h,stride" scenario token; the leading space lets several tokens be
// appended to a screencopy line.
std::string buffer(uint32_t format, uint32_t w, uint32_t h, uint32_t stride) {
  return " buffer=" + std::to_string(format) + "," + std::to_string(w) + "," + std::to_string(h) +
         "," + std::to_string(stride);
}

class Capture : public testing::Test {
 protected:
  // Cleared so the connection is not taken from a socket passed down in the environment.
  void SetUp() override { unsetenv("WAYLAND_SOCKET"); }

  // Each call replaces the fake compositor and the session, so every case in a loop starts on a
  // fresh connection.
  void start(const std::string& scenario) {
    compositor_.emplace(scenario);
    auto session = connect_wayland();
    ASSERT_TRUE(session) << session.error().join(": ");
    session_.emplace(std::move(*session));
  }

  // Captures the first output in the session's globals, by its name.
  Result<CapturedImage> capture_first() {
    return capture_output_image(*session_, session_->globals().outputs.at(0).name);
  }

  std::optional<fake::FakeCompositor> compositor_;
  std::optional<WaylandSession> session_;
};

// The RGB image a buffer filled with the fake's pattern must give.
std::vector<uint8_t> expected_rgb(uint32_t w, uint32_t h, PixelLayout at, bool y_invert) {
  // Pattern bytes depend on the buffer row and the byte's offset within that row, not on the
  // stride, so padding never enters the expectation; y_invert reads buffer row h-1-y for display
  // row y.
  std::vector<uint8_t> rgb;
  for (uint32_t y = 0; y < h; ++y) {
    uint32_t row = y_invert ? h - 1 - y : y;
    for (uint32_t x = 0; x < w; ++x)
      for (uint8_t offset : {at.r, at.g, at.b})
        rgb.push_back(fake::pattern_byte(row, 4 * x + offset));
  }
  return rgb;
}

TEST_F(Capture, ReadsTheDescribedBufferInItsLayoutAndOrientation) {
  // In the table, flags=1 gives a bottom-up frame and flags=3 does not, and the stride 7744 case
  // adds 64 bytes of padding per row.
  struct Case {
    std::string screencopy;
    uint32_t w, h;
    PixelLayout at;
    bool y_invert;
  } cases[] = {
      {buffer(XRGB, 1920, 1080, 7680), 1920, 1080, {2, 1, 0}, false},
      {buffer(XRGB, 1920, 1080, 7744), 1920, 1080, {2, 1, 0}, false},
      {buffer(ABGR, 33, 7, 33 * 4), 33, 7, {0, 1, 2}, false},
      {buffer(XRGB, 5, 4, 20) + " flags=1", 5, 4, {2, 1, 0}, true},
      {buffer(XRGB, 5, 4, 20) + " flags=3", 5, 4, {2, 1, 0}, false},
      // The last usable description wins; unknown codes are skipped.
      {buffer(XRGB, 8, 2, 32) + buffer(ABGR, 6, 3, 28) + buffer(0x12345678, 9, 9, 36),
       6,
       3,
       {0, 1, 2},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.screencopy);
    // Each case advertises one 1920x1080 output, plus shm and a screencopy that offers the case's
    // buffers.
    start("output name=X mode=1920x1080@60000\nshm\nscreencopy" + c.screencopy + "\n");
    auto image = capture_first();
    ASSERT_TRUE(image) << image.error().join(": ");
    EXPECT_EQ(image->frame_width, c.w);
    EXPECT_EQ(image->frame_height, c.h);
    std::vector<uint8_t> rgb = rgb_of(image->pixels);
    ASSERT_EQ(rgb.size(), size_t{c.w} * c.h * 3);
    EXPECT_TRUE(rgb == expected_rgb(c.w, c.h, c.at, c.y_invert));
    std::string log = compositor_->log();
    // The capture asks for no cursor and puts its pool in an anonymous memory file named
    // paneweld-shm.
    EXPECT_NE(log.find("screencopy capture overlay_cursor=0"), std::string::npos);
    EXPECT_NE(log.find("shm pool path=/memfd:paneweld-shm (deleted)"), std::string::npos) << log;
  }
}

TEST_F(Capture, TurnsTheFrameAsTheOutputShowsIt) {
  // Each transform with each layout, bottom-up frames and padded rows among them.
  constexpr uint32_t XBGR = 0x34324258, ARGB = 0;
  struct Format {
    std::string screencopy;
    PixelLayout at;
    bool y_invert;
  } formats[] = {
      {buffer(XRGB, 7, 4, 28), {2, 1, 0}, false},
      {buffer(ABGR, 7, 4, 32) + " flags=1", {0, 1, 2}, true},
      {buffer(XBGR, 7, 4, 28), {0, 1, 2}, false},
      {buffer(ARGB, 7, 4, 36) + " flags=1", {2, 1, 0}, true},
  };
  for (OutputTransform t : kTransforms)
    for (const Format& f : formats) {
      SCOPED_TRACE(f.screencopy + " transform " + std::to_string(int(t)));
      start("output name=X mode=7x4@60000 transform=" + std::to_string(int(t)) +
            "\nshm\nscreencopy" + f.screencopy + "\n");
      auto image = capture_first();
      ASSERT_TRUE(image) << image.error().join(": ");
      // Transforms that swap axes turn the frame's 7x4 into 4x7.
      const bool turned = swaps_axes(t);
      EXPECT_EQ(image->frame_width, turned ? 4u : 7u);
      EXPECT_EQ(image->frame_height, turned ? 7u : 4u);
      // Each case's pixels must equal the plain pattern for its layout and row direction, turned
      // by ref_turn.
      EXPECT_EQ(rgb_of(image->pixels), ref_turn(expected_rgb(7, 4, f.at, f.y_invert), 7, 4, t));
    }
}

TEST_F(Capture, FailuresInTheirOrder) {
  // copied tells whether the compositor logged a copy request: the checks on globals, formats,
  // pool size and mapping fail before any copy is asked for, and the rest fail after it.
  struct Case {
    std::string scenario;
    std::string error;
    bool copied;
  } cases[] = {
      {"output\nshm\n", "compositor does not advertise zwlr_screencopy_manager_v1", false},
      {"output\nscreencopy\n", "compositor does not advertise wl_shm", false},
      {"output\nshm\nscreencopy" + buffer(0x12345678, 4, 4, 16) + "\n",
       "compositor sent no screencopy buffer format", false},
      {"output\nshm\nscreencopy" + buffer(XRGB, 32768, 16384, 131072) + "\n",
       "screencopy buffer of 2147483648 bytes is too large for a shm pool", false},
      {"output\nshm\nscreencopy" + buffer(XRGB, 16, 0, 64) + "\n",
       "mmap failed: Invalid argument (os error 22)", false},
      {"output\nshm\nscreencopy result=failed\n",
       "compositor reported screencopy failure for the output", true},
      {"output\nshm\nscreencopy result=both\n",
       "compositor reported screencopy failure for the output", true},
      {"output\nshm\nscreencopy" + buffer(RGB565, 16, 4, 32) + "\n",
       "unsupported screencopy pixel format Rgb565", true},
      {"output\nshm\nscreencopy" + buffer(0x38415258, 16, 4, 64) + "\n",
       "unsupported screencopy pixel format Xrgb8888A8", true},
      {"output\nshm\nscreencopy" + buffer(XRGB, 16, 4, 60) + "\n",
       "unusable screencopy buffer: 16x4 pixels with stride 60", true},
      {"output\nshm\nscreencopy" + buffer(XRGB, 0, 4, 64) + "\n",
       "unusable screencopy buffer: 0x4 pixels with stride 64", true},
      {"output\nshm\nscreencopy disconnect=copy\n",
       "failed a screencopy copy roundtrip: Backend error: Io error: Broken pipe (os error 32): "
       "Io error: Broken pipe (os error 32)",
       true},
  };
  // Worked sizes in the table: 131072*16384 = 2147483648 bytes, one past the largest signed 32-bit
  // size; a height of 0 maps zero bytes, which mmap refuses; stride 60 is below 16*4 = 64.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scenario);
    start(c.scenario);
    auto image = capture_first();
    ASSERT_FALSE(image);
    EXPECT_EQ(image.error().join(": "), c.error);
    EXPECT_EQ(compositor_->log().find("screencopy copy") != std::string::npos, c.copied);
  }
}

TEST_F(Capture, ProtocolErrorCarriesTheCompositorsMessage) {
  // The fake answers the copy with protocol error code 1 and the quoted message.
  start("output\nshm\nscreencopy error=\"1:buffer was not acceptable\"\n");
  testing::internal::CaptureStderr();
  auto image = capture_first();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");  // the library's own report stays quiet
  ASSERT_FALSE(image);
  std::string e =
      "Protocol error 1 on object zwlr_screencopy_frame_v1@[0-9]+: buffer was not acceptable";
  // The message appears in both links of the chain; the regex captures each one, and they must be
  // identical, object number included.
  std::regex want("failed a screencopy copy roundtrip: Backend error: (" + e + "): (" + e + ")");
  std::smatch m;
  std::string line = image.error().join(": ");
  ASSERT_TRUE(std::regex_match(line, m, want)) << line;
  EXPECT_EQ(m[1], m[2]);
}

TEST_F(Capture, ProtocolErrorMessageThatIsNotUtf8IsRepaired) {
  // The message holds bytes that are not valid UTF-8.
  start("output\nshm\nscreencopy error=\"1:bad \xff\xc3 buffer\"\n");
  testing::internal::CaptureStderr();
  auto image = capture_first();
  // The captured stderr is only discarded here.
  testing::internal::GetCapturedStderr();
  ASSERT_FALSE(image);
  std::string line = image.error().join(": ");
  EXPECT_TRUE(json::valid_utf8(line)) << line;
  // The two bad bytes each come back as U+FFFD, which takes three bytes in UTF-8.
  EXPECT_NE(line.find(": bad \xEF\xBF\xBD\xEF\xBF\xBD buffer"), std::string::npos) << line;
}

TEST_F(Capture, WaitsForASlowFrameButNotForever) {
  // Answers every roundtrip at once and sends ready only after 400 ms.
  start("output\nshm\nscreencopy delay-ms=400\n");
  auto slow = capture_first();
  EXPECT_TRUE(slow) << slow.error().join(": ");

  // result=none never sends ready, so the capture must give up on its own, here after at least 4
  // and under 30 seconds.
  start("output\nshm\nscreencopy result=none\n");
  auto began = std::chrono::steady_clock::now();
  auto never = capture_first();
  auto waited = std::chrono::steady_clock::now() - began;
  ASSERT_FALSE(never);
  EXPECT_EQ(never.error().join(": "), "screencopy did not complete (no ready event)");
  EXPECT_GE(waited, std::chrono::seconds(4));
  EXPECT_LT(waited, std::chrono::seconds(30));
}

// Runs a capture in a child process that cannot make anonymous memory files.
std::string capture_without_memfd(const std::string& socket_path,
                                  const std::function<void()>& prepare) {
  // The child writes one line ending in " pid=<its pid>" to the pipe; the parent reads until end
  // of file, which comes when the child exits, then reaps it.
  int out[2];
  if (pipe(out) != 0) return "pipe failed";
  pid_t pid = fork();
  if (pid == 0) {
    close(out[0]);
    // prepare runs in the child before it connects, so environment changes it makes apply to that
    // child only.
    prepare();
    setenv("WAYLAND_DISPLAY", socket_path.c_str(), 1);
    std::string result;
    // With memfd_create blocked, the capture has to use its fallback file.
    if (!block_memfd_create()) {
      result = "seccomp unavailable";
    } else if (auto session = connect_wayland(); !session) {
      result = session.error().join(": ");
    } else {
      auto image = capture_output_image(*session, session->globals().outputs.at(0).name);
      result = image ? "ok" : image.error().join(": ");
    }
    result += " pid=" + std::to_string(getpid());
    (void)!write(out[1], result.data(), result.size());
    _exit(0);
  }
  close(out[1]);
  std::string result;
  char buf[512];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) result.append(buf, size_t(n));
  close(out[0]);
  waitpid(pid, nullptr, 0);
  return result;
}

TEST_F(Capture, FallbackFileIsPrivateUnlinkedAndNeverReused) {
  start("output\nshm\nscreencopy\n");
  const std::string socket = compositor_->runtime_dir() + "/wayland-fake";
  const std::string dir = compositor_->runtime_dir() + "/run";
  std::filesystem::create_directory(dir);
  // Cases: a runtime dir, no runtime dir, and a runtime dir that is not UTF-8; the last two fall
  // back to /tmp.
  struct Case {
    const char* what;
    std::function<void()> prepare;
    std::string folder;
  } cases[] = {
      {"runtime dir", [&] { setenv("XDG_RUNTIME_DIR", dir.c_str(), 1); }, dir},
      {"no runtime dir", [] { unsetenv("XDG_RUNTIME_DIR"); }, "/tmp"},
      {"runtime dir not UTF-8", [] { setenv("XDG_RUNTIME_DIR", "/tmp/\xff", 1); }, "/tmp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string result = capture_without_memfd(socket, c.prepare);
    // Without seccomp the child cannot block memfd_create, so the test is skipped.
    if (result.starts_with("seccomp unavailable")) GTEST_SKIP() << "no seccomp here";
    ASSERT_TRUE(result.starts_with("ok pid=")) << result;
    // Drops "ok pid=", seven characters, leaving the child's pid, which names its file.
    std::string pid = result.substr(7);
    // The compositor logs the pool path as a deleted file with mode 0600, holding one 1920*1080*4
    // = 8294400 byte frame; the file must be gone from the folder afterwards.
    std::string line = compositor_->wait_for("shm pool path=" + c.folder + "/paneweld-shm-" + pid);
    EXPECT_EQ(line, "shm pool path=" + c.folder + "/paneweld-shm-" + pid +
                        " (deleted) mode=0600 size=" + std::to_string(1920 * 1080 * 4));
    EXPECT_FALSE(std::filesystem::exists(c.folder + "/paneweld-shm-" + pid));
  }

  // Something already at the path, here a link to another file: refused, left alone.
  const std::string victim = dir + "/victim";
  std::ofstream(victim) << "keep";
  std::string result = capture_without_memfd(socket, [&] {
    setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
    // getpid here returns the child's pid, so the link sits exactly where the child will try to
    // create its file.
    std::filesystem::create_symlink(victim, dir + "/paneweld-shm-" + std::to_string(getpid()));
  });
  // Creation fails with EEXIST rather than following the link, and the link's target keeps its
  // content.
  EXPECT_TRUE(result.starts_with("failed to create shm fallback file: File exists (os error 17)"))
      << result;
  std::ifstream in(victim);
  std::string content((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(content, "keep");
}

// --- screenshot and zoom -----------------------------------------------------------------

std::string base64_decode(const std::string& text) {
  // Collects six bits per character and emits a byte each time eight are pending; '=' or any
  // character outside the alphabet ends decoding.
  std::string out;
  uint32_t bits = 0;
  int count = 0;
  for (char ch : text) {
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const char* at = std::strchr(alphabet, ch);
    if (ch == '=' || !at) break;
    bits = bits << 6 | uint32_t(at - alphabet);
    if ((count += 6) >= 8) out.push_back(char(bits >> (count -= 8)));
  }
  return out;
}

// The size in a JPEG file's frame header, or (-1, -1) when there is none.
std::pair<int, int> jpeg_size(const std::string& base64) {
  // byte() reads 0 past the end, so truncated data ends the loop.
  std::string jpeg = base64_decode(base64);
  auto byte = [&](size_t i) -> size_t { return i < jpeg.size() ? uint8_t(jpeg[i]) : 0; };
  // The decoded file must begin with the bytes FF D8.
  if (byte(0) != 0xFF || byte(1) != 0xD8) return {-1, -1};
  for (size_t at = 2; byte(at) == 0xFF;) {
    uint8_t marker = byte(at + 1);
    // Each segment starts with FF, a marker byte and a big-endian length that counts itself but
    // not the two marker bytes, hence the step of 2 + length.
    size_t length = size_t{byte(at + 2)} << 8 | byte(at + 3);
    if (marker >= 0xC0 && marker <= 0xC2)
      return {int(byte(at + 7) << 8 | byte(at + 8)), int(byte(at + 5) << 8 | byte(at + 6))};
    at += 2 + length;
  }
  return {-1, -1};
}

TEST_F(Capture, ScreenshotReportsImageAndDisplaySizesSeparately) {
  // Three outputs with logical positions: HIDPI's 2560x1440 mode is shown at 1707x960 logical
  // pixels, and ODD has a negative logical width.
  start(
      "xdg-output\n"
      "output name=LEFT mode=1280x720@60000 logical=0,0,1280,720\n"
      "output name=HIDPI mode=2560x1440@60000 logical=1280,-20,1707,960\n"
      "output name=ODD mode=64x64@60000 logical=5,6,-3,40\n"
      "shm\nscreencopy\n");
  auto hidpi = screenshot(*session_, std::string("HIDPI"));
  ASSERT_TRUE(hidpi) << hidpi.error().join(": ");
  // The image is fitted from the 2560x1440 frame, while the display size and origin are the
  // logical ones.
  EXPECT_EQ(std::pair(hidpi->width, hidpi->height), std::pair(1430u, 804u));
  EXPECT_EQ(jpeg_size(hidpi->base64), std::pair(1430, 804));
  EXPECT_EQ(hidpi->display_width, 1707u);
  EXPECT_EQ(hidpi->display_height, 960u);
  EXPECT_EQ(hidpi->display_id, "HIDPI");
  EXPECT_EQ(hidpi->origin_x, 1280);
  EXPECT_EQ(hidpi->origin_y, -20);

  // Without a name, the capture goes to LEFT here.
  auto primary = screenshot(*session_, std::nullopt);
  ASSERT_TRUE(primary);
  EXPECT_EQ(primary->display_id, "LEFT");
  EXPECT_EQ(std::pair(primary->width, primary->height), std::pair(1280u, 720u));
  EXPECT_EQ(jpeg_size(primary->base64), std::pair(1280, 720));

  auto odd = screenshot(*session_, std::string("ODD"));
  ASSERT_TRUE(odd);
  // ODD's logical width of -3 is reported as 0.
  EXPECT_EQ(odd->display_width, 0u);
  EXPECT_EQ(odd->display_height, 40u);

  // Names are matched exactly, so lowercase hidpi does not find HIDPI.
  auto missing = screenshot(*session_, std::string("hidpi"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().join(": "), "display `hidpi` not found");
}

TEST_F(Capture, ZoomRegionsOnAHiDpiDisplay) {
  // A 3840x2160 mode is shown at 1920x1080 logical pixels, so every logical pixel is 2x2 frame
  // pixels.
  start("xdg-output\noutput name=D mode=3840x2160@60000 logical=0,0,1920,1080\nshm\nscreencopy\n");
  // By the table, 200x100 logical at 100,100 gives 400x200 pixels, and a region starting at x -50
  // begins at the left edge and stays 200 pixels wide. One at 1900 is cut at the right edge to 40
  // pixels, and an oversized width is cut at the edge, so the 3830x200 crop is fitted down to
  // 1568x82. A region starting at 1920 misses the display.
  struct Case {
    ZoomRegion region;
    std::pair<uint32_t, uint32_t> size;
    const char* error;
  } cases[] = {
      {{100, 100, 200, 100}, {400, 200}, nullptr},
      {{-50, 0, 100, 100}, {200, 200}, nullptr},
      {{1900, 0, 100, 100}, {40, 200}, nullptr},
      {{5, 0, 2147483647, 100}, {1568, 82}, nullptr},
      {{1920, 0, 100, 100}, {}, "zoom region does not intersect the captured output"},
      {{0, 0, 0, 10}, {}, "zoom region must have positive width and height"},
      {{0, 0, 10, -1}, {}, "zoom region must have positive width and height"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.region.x);
    auto image = zoom(*session_, std::nullopt, c.region);
    if (c.error) {
      ASSERT_FALSE(image);
      EXPECT_EQ(image.error().join(": "), c.error);
      continue;
    }
    ASSERT_TRUE(image) << image.error().join(": ");
    EXPECT_EQ(std::pair(image->width, image->height), c.size);
    EXPECT_EQ(jpeg_size(image->base64), std::pair(int(c.size.first), int(c.size.second)));
  }
  // A bad region asks the compositor for nothing.
  start("output\nshm\nscreencopy\n");
  ASSERT_FALSE(zoom(*session_, std::string("nowhere"), ZoomRegion{0, 0, 0, 0}));
  // Checked through the log: no wl_output was bound.
  EXPECT_EQ(compositor_->log().find("bind wl_output"), std::string::npos);
}

TEST_F(Capture, ScreenshotAndZoomSeeTheDisplayAsTheUserDoes) {
  // A 1600x1200 mode at scale 2, bottom-up, in every transform. The image must be the JPEG
  // of the display itself: the frame turned back, shrunk, or cropped at the display's
  // corners in its own logical pixels.
  for (OutputTransform t : kTransforms) {
    SCOPED_TRACE("transform " + std::to_string(int(t)));
    const bool turned = swaps_axes(t);
    // The logical size is 800x600, or 600x800 when the transform swaps axes; at scale 2 the
    // display is 1600x1200 or 1200x1600 pixels.
    const int lw = turned ? 600 : 800, lh = turned ? 800 : 600;
    start("xdg-output\noutput name=T mode=1600x1200@60000 scale=2 transform=" +
          std::to_string(int(t)) + " logical=0,0," + std::to_string(lw) + "," + std::to_string(lh) +
          "\nshm\nscreencopy flags=1\n");
    const uint32_t dw = 2 * lw, dh = 2 * lh;
    // The expected display: the bottom-up xrgb pattern of the 1600x1200 frame, turned as the
    // output shows it.
    std::vector<uint8_t> display =
        ref_turn(expected_rgb(1600, 1200, {2, 1, 0}, true), 1600, 1200, t);

    auto shot = screenshot(*session_, std::nullopt);
    ASSERT_TRUE(shot) << shot.error().join(": ");
    auto [fw, fh] = fit_image_size(dw, dh);
    EXPECT_EQ(std::pair(shot->width, shot->height), std::pair(fw, fh));
    EXPECT_EQ(std::pair(shot->display_width, shot->display_height),
              std::pair(uint32_t(lw), uint32_t(lh)));
    // The screenshot must be exactly the JPEG of that display fitted to fw x fh.
    auto want = encode_jpeg_base64(rgb_view(display.data(), dw, dh), fw, fh);
    ASSERT_TRUE(want);
    EXPECT_TRUE(shot->base64 == want->base64);

    // 100x50 logical pixels at each corner: 200x100 pixels of the display.
    for (auto [x, y] : {std::pair(0, 0), std::pair(lw - 100, 0), std::pair(0, lh - 50),
                        std::pair(lw - 100, lh - 50)}) {
      SCOPED_TRACE(std::to_string(x) + "," + std::to_string(y));
      auto zoomed = zoom(*session_, std::nullopt, ZoomRegion{x, y, 100, 50});
      ASSERT_TRUE(zoomed) << zoomed.error().join(": ");
      EXPECT_EQ(std::pair(zoomed->width, zoomed->height), std::pair(200u, 100u));
      std::vector<uint8_t> corner;
      // Logical (x, y) maps to pixel (2x, 2y), giving rows 2y through 2y+99 and 200 columns from
      // 2x. At the bottom-right corner of an unturned display, x = 700 and y = 550 give rows 1100
      // to 1199 and columns 1400 to 1599.
      for (uint32_t r = 2 * y; r < uint32_t(2 * y + 100); ++r) {
        auto row = display.begin() + (size_t{r} * dw + 2 * x) * 3;
        corner.insert(corner.end(), row, row + 200 * 3);
      }
      auto corner_jpeg = encode_jpeg_base64(rgb_view(corner.data(), 200, 100), 200, 100);
      ASSERT_TRUE(corner_jpeg);
      EXPECT_TRUE(zoomed->base64 == corner_jpeg->base64);
    }
    // Past the display's far edge in its own orientation: nothing to show.
    auto outside = zoom(*session_, std::nullopt, ZoomRegion{lw, 0, 10, 10});
    ASSERT_FALSE(outside);
    EXPECT_EQ(outside.error().join(": "), "zoom region does not intersect the captured output");
  }
}

TEST(ZoomCrop, ScalesByFrameOverLogicalSizeAndClips) {
  Geometry logical{0, 0, 1920, 1080};
  // At 3840 over 1920 the scale is 2, so region 100,100,200,100 becomes pixels 200..600 by
  // 200..400; in the fifth case, frame width 1 over a width of 1 gives scale 1, and the box stays
  // 2,1 to 5,3.
  struct Case {
    ZoomRegion region;
    Geometry screen;
    uint32_t frame_w, frame_h, image_w, image_h;
    CropBox want;
  } cases[] = {
      {{100, 100, 200, 100}, logical, 3840, 2160, 3840, 2160, {200, 200, 600, 400}},
      {{-50, 0, 100, 100}, logical, 3840, 2160, 3840, 2160, {0, 0, 200, 200}},
      {{1900, 0, 100, 100}, logical, 3840, 2160, 3840, 2160, {3800, 0, 3840, 200}},
      {{5, 0, 2147483647, 100}, logical, 3840, 2160, 3840, 2160, {10, 0, 3840, 200}},
      // A display of no known width divides by 1.
      {{2, 1, 3, 2}, {0, 0, 0, 0}, 1, 1, 10, 10, {2, 1, 5, 3}},
      // Scaling rounds half away from zero: 1.5 * 3 = 4.5 -> 5.
      {{3, 3, 1, 1}, {0, 0, 2, 2}, 3, 3, 10, 10, {5, 5, 7, 7}},
  };
  for (const Case& c : cases) {
    // zoom_crop maps the logical region into the image by frame size over logical size, then clips
    // it to image_w x image_h.
    auto got = zoom_crop(c.region, c.screen, c.frame_w, c.frame_h, c.image_w, c.image_h);
    ASSERT_TRUE(got) << got.error().join(": ");
    EXPECT_EQ(std::tie(got->x0, got->y0, got->x1, got->y1),
              std::tie(c.want.x0, c.want.y0, c.want.x1, c.want.y1));
  }
}

TEST(Base64, StandardAlphabetWithPadding) {
  EXPECT_EQ(base64_encode(""), "");
  EXPECT_EQ(base64_encode("f"), "Zg==");
  EXPECT_EQ(base64_encode("fo"), "Zm8=");
  EXPECT_EQ(base64_encode("foo"), "Zm9v");
  EXPECT_EQ(base64_encode("foobar"), "Zm9vYmFy");
  // Three high bytes produce only the two non-letter symbols, + and /.
  EXPECT_EQ(base64_encode(std::string("\xfb\xff\xbf", 3)), "+/+/");
}

}  // namespace
}  // namespace paneweld
