// Pixel conversion, box downscaling and fitting against a plain transcription of the
// algorithms: the fast paths must give the same bytes on awkward sizes, strides and layouts.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "capture/box_sums.h"
#include "capture/encode.h"
#include "capture/pixels.h"
#include "rgb_of.h"

namespace paneweld {
namespace {

// A pixel format code paired with the byte offsets of R, G and B within each four-byte pixel.
struct Layout {
  uint32_t format;
  PixelLayout offsets;
};

// Indexed 0 to 3 by the tests' layout loops and by random_frame's layout argument.
const Layout kLayouts[] = {
    {0, {2, 1, 0}},           // argb8888
    {1, {2, 1, 0}},           // xrgb8888
    {0x34324241, {0, 1, 2}},  // abgr8888
    {0x34324258, {0, 1, 2}},  // xbgr8888
};

// --- plain reference, one step at a time --------------------------------------------

std::vector<uint8_t> ref_convert(const std::vector<uint8_t>& buf, uint32_t w, uint32_t h,
                                 uint32_t stride, PixelLayout at, bool y_invert) {
  // Reads each four-byte pixel at its channel offsets; y_invert takes display row y from buffer
  // row h-1-y, and the stride skips any row padding.
  std::vector<uint8_t> rgb;
  for (uint32_t y = 0; y < h; ++y) {
    size_t row = size_t{y_invert ? h - 1 - y : y} * stride;
    for (uint32_t x = 0; x < w; ++x) {
      const uint8_t* p = &buf[row + 4 * x];
      rgb.push_back(p[at.r]);
      rgb.push_back(p[at.g]);
      rgb.push_back(p[at.b]);
    }
  }
  return rgb;
}

std::vector<uint8_t> ref_crop(const std::vector<uint8_t>& rgb, uint32_t w, uint32_t x0, uint32_t y0,
                              uint32_t x1, uint32_t y1) {
  // Copies the half-open box [x0,x1) by [y0,y1) of a packed RGB image of width w, row by row.
  std::vector<uint8_t> out;
  for (uint32_t r = y0; r < y1; ++r) {
    auto start = rgb.begin() + (size_t{r} * w + x0) * 3;
    out.insert(out.end(), start, start + (x1 - x0) * 3);
  }
  return out;
}

// Clamps a double into uint32: NaN and anything not above zero give 0, and values at or past the
// top give 4294967295.
uint32_t sat(double v) {
  if (!(v > 0)) return 0;
  if (v >= 4294967295.0) return 4294967295u;
  return static_cast<uint32_t>(v);
}

std::vector<uint8_t> ref_downscale(const std::vector<uint8_t>& rgb, uint32_t sw, uint32_t sh,
                                   uint32_t tw, uint32_t th) {
  // Every size is raised to at least 1 before the scale factors are taken.
  sw = std::max(sw, 1u), sh = std::max(sh, 1u), tw = std::max(tw, 1u), th = std::max(th, 1u);
  double sx = double(sw) / tw, sy = double(sh) / th;
  std::vector<uint8_t> out(size_t{tw} * th * 3);
  for (uint32_t y = 0; y < th; ++y) {
    // Box rows run from floor(y*sy) to ceil((y+1)*sy), clipped to the source and never empty, so
    // neighbouring boxes can share a straddling row.
    uint32_t y0 = sat(std::floor(y * sy)), y1 = sat(std::ceil((y + 1) * sy));
    y1 = std::max(std::min(y1, sh), y0 + 1);
    for (uint32_t x = 0; x < tw; ++x) {
      // On enlargement, for example 2 to 5 columns with sx 0.4, output column 1 spans source
      // column 0 only, and column 2 spans columns 0 and 1.
      uint32_t x0 = sat(std::floor(x * sx)), x1 = sat(std::ceil((x + 1) * sx));
      x1 = std::max(std::min(x1, sw), x0 + 1);
      uint64_t sum[3] = {0, 0, 0}, n = 0;
      for (uint32_t yy = y0; yy < y1; ++yy)
        for (uint32_t xx = x0; xx < x1; ++xx, ++n)
          for (int c = 0; c < 3; ++c) sum[c] += rgb[(size_t{yy} * sw + xx) * 3 + c];
      // The average truncates: channel values 255 and 0 over two pixels give 127.
      for (int c = 0; c < 3; ++c) out[(size_t{y} * tw + x) * 3 + c] = uint8_t(sum[c] / n);
    }
  }
  return out;
}

// --- fixtures ----------------------------------------------------------------------------

std::vector<uint8_t> random_bytes(size_t n, std::mt19937& rng) {
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

struct Frame {
  uint32_t w, h, stride;
  Layout layout;
  bool y_invert;
  std::vector<uint8_t> buf;
  OutputTransform transform = OutputTransform::Normal;
  // The display's size.
  uint32_t dw() const { return swaps_axes(transform) ? h : w; }
  uint32_t dh() const { return swaps_axes(transform) ? w : h; }
  PixelView view() const {
    return shm_view(buf.data(), w, h, stride, layout.offsets, y_invert, transform);
  }
  // The expected display: plain conversion first, then ref_turn for the transform.
  std::vector<uint8_t> rgb() const {
    return ref_turn(ref_convert(buf, w, h, stride, layout.offsets, y_invert), w, h, transform);
  }
};

Frame random_frame(uint32_t w, uint32_t h, uint32_t padding, size_t layout, bool y_invert,
                   std::mt19937& rng, OutputTransform transform = OutputTransform::Normal) {
  // padding is in bytes and need not be a multiple of 4; width 37 with padding 3 gives stride 151.
  uint32_t stride = 4 * w + padding;
  return Frame{
      w, h, stride, kLayouts[layout], y_invert, random_bytes(size_t{stride} * h, rng), transform};
}

// --- tests ---------------------------------------------------------------------------------

TEST(ShmView, MatchesReferenceForEveryLayoutStrideAndOrientation) {
  // A fixed seed keeps the random frames the same on every run.
  std::mt19937 rng(7);
  for (size_t layout = 0; layout < 4; ++layout)
    for (uint32_t padding : {0u, 3u, 64u})
      for (bool inv : {false, true})
        for (OutputTransform t : kTransforms) {
          // 37x11 is odd in both directions, so a turn that mixes up width and height shows.
          Frame f = random_frame(37, 11, padding, layout, inv, rng, t);
          PixelView v = f.view();
          EXPECT_EQ(std::pair(v.width, v.height), std::pair(f.dw(), f.dh()));
          EXPECT_EQ(rgb_of(v), f.rgb()) << layout << " " << padding << " " << inv << " " << int(t);
        }
}

TEST(ShmView, TurnsTheFrameIntoTheDisplay) {
  // A 3x2 frame of pixels numbered in reading order, one xbgr byte each, no y-invert:
  //   0 1 2
  //   3 4 5
  std::vector<uint8_t> buf;
  // Every channel holds the pixel's number, so whichever byte is read as R gives that number.
  for (uint8_t n = 0; n < 6; ++n) buf.insert(buf.end(), {n, n, n, 0});
  struct Case {
    OutputTransform t;
    uint32_t w, h;
    std::vector<uint8_t> display;  // the pixel numbers in reading order
  } cases[] = {
      {OutputTransform::Normal, 3, 2, {0, 1, 2, 3, 4, 5}},
      {OutputTransform::Rotate90, 2, 3, {3, 0, 4, 1, 5, 2}},
      {OutputTransform::Rotate180, 3, 2, {5, 4, 3, 2, 1, 0}},
      {OutputTransform::Rotate270, 2, 3, {2, 5, 1, 4, 0, 3}},
      {OutputTransform::Flipped, 3, 2, {2, 1, 0, 5, 4, 3}},
      {OutputTransform::Flipped90, 2, 3, {0, 3, 1, 4, 2, 5}},
      {OutputTransform::Flipped180, 3, 2, {3, 4, 5, 0, 1, 2}},
      {OutputTransform::Flipped270, 2, 3, {5, 2, 4, 1, 3, 0}},
  };
  for (const Case& c : cases) {
    // Stride 12 is exactly three pixels of four bytes, with no padding.
    PixelView v = shm_view(buf.data(), 3, 2, 12, *shm_pixel_layout(0x34324258), false, c.t);
    ASSERT_EQ(std::pair(v.width, v.height), std::pair(c.w, c.h)) << int(c.t);
    std::vector<uint8_t> numbers;
    for (size_t i = 0; i < 6; ++i) numbers.push_back(rgb_of(v)[i * 3]);
    EXPECT_EQ(numbers, c.display) << int(c.t);
    // The same cases are checked the other way: the unturned view passed through ref_turn must
    // equal the turned view, which ties the reference to the table.
    EXPECT_EQ(ref_turn(rgb_of(shm_view(buf.data(), 3, 2, 12, *shm_pixel_layout(0x34324258), false,
                                       OutputTransform::Normal)),
                       3, 2, c.t),
              rgb_of(v))
        << int(c.t);
  }
}

TEST(ShmView, ReadsChannelOffsetsAndSkipsPadding) {
  // xrgb8888 1920x1080 with stride 7744: R is byte 2, padding never shows up.
  const uint32_t w = 1920, h = 1080, stride = 7744;
  // 0xEE fills the 64 padding bytes of each row, since 1920*4 = 7680 of the 7744 are pixels; any
  // of it in the output would fail the checks below.
  std::vector<uint8_t> buf(size_t{stride} * h, 0xEE);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t* p = &buf[size_t{y} * stride + 4 * x];
      p[0] = 10, p[1] = 20, p[2] = 30, p[3] = 40;
    }
  auto rgb = rgb_of(
      shm_view(buf.data(), w, h, stride, *shm_pixel_layout(1), false, OutputTransform::Normal));
  // 1920*1080 pixels times 3 bytes.
  ASSERT_EQ(rgb.size(), 6220800u);
  for (size_t i = 0; i < rgb.size(); i += 3) {
    ASSERT_EQ(rgb[i], 30);
    ASSERT_EQ(rgb[i + 1], 20);
    ASSERT_EQ(rgb[i + 2], 10);
  }
  // The same bytes read as abgr put R at byte 0, so the first pixel comes out 10, 20, 30.
  auto abgr = rgb_of(shm_view(buf.data(), 1, 1, stride, *shm_pixel_layout(0x34324241), false,
                              OutputTransform::Normal));
  EXPECT_EQ(abgr, (std::vector<uint8_t>{10, 20, 30}));
}

TEST(ShmView, YInvertMakesTheLastBufferRowTheFirst) {
  std::vector<uint8_t> buf = {1, 2, 3, 0, 4, 5, 6, 0};  // two rows of one xbgr pixel
  auto rgb = rgb_of(
      shm_view(buf.data(), 1, 2, 4, *shm_pixel_layout(0x34324258), true, OutputTransform::Normal));
  // The second buffer row, 4 5 6, comes out first.
  EXPECT_EQ(rgb, (std::vector<uint8_t>{4, 5, 6, 1, 2, 3}));
}

TEST(ShmPixelLayout, KnowsExactlyTheFourByteRgbFormats) {
  for (const Layout& l : kLayouts) {
    // Each of the four layout codes is known, with the offsets that kLayouts gives for it.
    auto got = shm_pixel_layout(l.format);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->r, l.offsets.r);
    EXPECT_EQ(got->b, l.offsets.b);
  }
  EXPECT_FALSE(shm_pixel_layout(0x36314752));  // rgb565
  EXPECT_FALSE(shm_pixel_layout(0x30335258));  // xrgb2101010
  EXPECT_FALSE(shm_pixel_layout(0x34325852));  // rgbx8888
}

TEST(FitImageSize, Table) {
  struct Case {
    uint32_t w, h, tw, th;
  } cases[] = {
      {1920, 1080, 1430, 804},
      {2560, 1440, 1430, 804},
      {3840, 2160, 1430, 804},
      {3000, 2000, 1313, 876},
      {5120, 1440, 1568, 441},
      {2000, 500, 1568, 392},
      {1280, 720, 1280, 720},
      {1000, 1000, 1000, 1000},
      {0, 0, 1, 1},
      {1, 1, 1, 1},
      {1, 100000, 1, 1568},
      {4294967295u, 1, 1568, 1},
  };
  for (const Case& c : cases) {
    // The table pins the sizes: small images such as 1280x720 stay as they are, and 0x0 becomes
    // 1x1. Neither side exceeds 1568, and 5120x1440 becomes 1568x441 because 1440*1568/5120 = 441.
    auto [tw, th] = fit_image_size(c.w, c.h);
    EXPECT_EQ(tw, c.tw) << c.w << "x" << c.h;
    EXPECT_EQ(th, c.th) << c.w << "x" << c.h;
  }
}

TEST(DownscaleBoxAverage, NeighbouringBoxesShareTheStraddlingColumn) {
  // 3840 -> 1430 columns: output columns 0, 1, 2 read source 0-2, 2-5, 5-8.
  std::vector<uint8_t> rgb(3840 * 3, 0);
  // Only source column 2 is white, so it lands in two neighbouring boxes.
  for (int c = 0; c < 3; ++c) rgb[2 * 3 + c] = 255;
  auto out = shrunk_rgb(rgb_view(rgb.data(), 3840, 1), 1430, 1);
  // Column 2 is white in the first box, giving 255/3 = 85, and in the second, giving 255/4 = 63 by
  // integer division.
  EXPECT_EQ(out[0], 255 / 3);  // columns 0..2
  EXPECT_EQ(out[3], 255 / 4);  // columns 2..5
  EXPECT_EQ(out[6], 0);        // columns 5..8
}

TEST(DownscaleBoxAverage, MatchesReferenceOnRandomFramesAndCrops) {
  std::mt19937 rng(2024);
  // Single rows and columns, odd sizes and a tall narrow frame.
  const std::pair<uint32_t, uint32_t> sizes[] = {{1, 1},   {1, 9},     {9, 1},      {3, 5},
                                                 {97, 61}, {640, 481}, {1001, 333}, {30, 600}};
  int checked = 0;
  for (auto [fw, fh] : sizes) {
    for (OutputTransform t : kTransforms) {
      // One frame in three has no padding, the others up to 69 bytes; layout and row direction are
      // random too.
      Frame f = random_frame(fw, fh, rng() % 3 == 0 ? 0 : rng() % 70, rng() % 4, rng() % 2, rng, t);
      const uint32_t w = f.dw(), h = f.dh();
      std::vector<uint8_t> rgb = f.rgb();
      // Targets: the fitted size, a tiny one, an enlargement, tall boxes beyond 257 rows,
      // and the same size.
      std::vector<std::pair<uint32_t, uint32_t>> targets = {
          fit_image_size(w, h),
          {1, 1},
          {std::max(1u, w / 3), std::max(1u, h / 2)},
          {w + 5, h * 2},
          {std::max(1u, w - 1), 1},
          {w, h}};
      for (auto [tw, th] : targets) {
        auto want = ref_downscale(rgb, w, h, tw, th);
        // The in-place view of the capture and a view over the plain RGB copy must both give the
        // reference bytes.
        ASSERT_EQ(shrunk_rgb(f.view(), tw, th), want)
            << w << "x" << h << " -> " << tw << "x" << th << " stride " << f.stride << " turn "
            << int(t);
        ASSERT_EQ(shrunk_rgb(rgb_view(rgb.data(), w, h), tw, th), want);
        ++checked;
      }
      // A crop of the frame read in place equals the cropped copy.
      uint32_t x0 = rng() % w, y0 = rng() % h;
      uint32_t x1 = x0 + 1 + rng() % (w - x0), y1 = y0 + 1 + rng() % (h - y0);
      auto crop = ref_crop(rgb, w, x0, y0, x1, y1);
      PixelView cv = crop_view(f.view(), x0, y0, x1, y1);
      ASSERT_EQ(rgb_of(cv), crop);
      auto [tw, th] = fit_image_size(x1 - x0, y1 - y0);
      // Halving the fitted width makes the crop shrink unevenly.
      tw = std::max(1u, tw / 2);
      ASSERT_EQ(shrunk_rgb(cv, tw, th), ref_downscale(crop, x1 - x0, y1 - y0, tw, th));
    }
  }
  // 8 sizes times 8 transforms times 6 targets gives 384 comparisons.
  EXPECT_EQ(checked, 8 * 8 * 6);
}

TEST(DownscaleBoxAverage, MatchesReferenceOnA4kFrame) {
  std::mt19937 rng(99);
  for (auto [t, inv] :
       {std::pair(OutputTransform::Normal, false), std::pair(OutputTransform::Rotate90, false),
        std::pair(OutputTransform::Flipped270, true)}) {
    // A full 4K frame of layout 1 with no padding, turned in two of the three cases and bottom-up
    // in one.
    Frame f = random_frame(3840, 2160, 0, 1, inv, rng, t);
    auto [tw, th] = fit_image_size(f.dw(), f.dh());
    EXPECT_EQ(shrunk_rgb(f.view(), tw, th), ref_downscale(f.rgb(), f.dw(), f.dh(), tw, th))
        << int(t);
  }
}

TEST(BoxSums, EveryRowSummerGivesThePlainSums) {
  std::mt19937 rng(11);
  // Lengths straddle 16 and 32 bytes, the SSE2 and AVX2 register widths, so both the vector loops
  // and their tails are hit; 257 rows of 255 sum to 65535, the largest value a uint16_t holds.
  for (size_t n : {0, 1, 15, 16, 17, 31, 33, 64, 1000})
    for (size_t count : {1, 2, 3, 4, 7, 257}) {
      std::vector<std::vector<uint8_t>> data;
      std::vector<const uint8_t*> rows;
      for (size_t k = 0; k < count; ++k) data.push_back(random_bytes(n, rng));
      for (const auto& d : data) rows.push_back(d.data());
      std::vector<uint16_t> want(n);
      for (size_t i = 0; i < n; ++i)
        for (const auto& d : data) want[i] = uint16_t(want[i] + d[i]);
      auto summers = {sum_rows, sum_rows_sse2};
      for (auto sum : summers) {
        // The output is prefilled with 999, so a summer that adds instead of overwriting shows up.
        std::vector<uint16_t> sums(n, 999);
        sum(sums.data(), rows.data(), count, n);
        EXPECT_EQ(sums, want) << n << " " << count;
      }
      // AVX2 is tried only on processors that have it.
      if (__builtin_cpu_supports("avx2")) {
        std::vector<uint16_t> sums(n, 999);
        sum_rows_avx2(sums.data(), rows.data(), count, n);
        EXPECT_EQ(sums, want) << n << " " << count;
      }
    }
}

TEST(BoxSums, FloatDivisionIsExactAtEveryQuotientBoundary) {
  // For every box size up to MAX_FLOAT_BOX and every quotient 0 to 255, multiplying by a float
  // reciprocal must give exactly the integer quotient.
  for (uint32_t d = 1; d <= MAX_FLOAT_BOX; ++d) {
    const float reciprocal = 1.0f / static_cast<float>(d);
    for (uint32_t k = 0; k < 256; ++k) {
      // The smallest and largest n with quotient k, in different lanes.
      __m128i n = _mm_setr_epi32(int(k * d), int(k * d + d - 1), int(k * d + d / 2), 0);
      alignas(16) int32_t q[4];
      _mm_store_si128(reinterpret_cast<__m128i*>(q), divide_lanes(n, reciprocal));
      ASSERT_EQ(q[0], int(k)) << k * d << "/" << d;
      ASSERT_EQ(q[1], int(k)) << k * d + d - 1 << "/" << d;
      ASSERT_EQ(q[2], int(k));
    }
  }
}

TEST(EncodeJpeg, ReadsEveryLayoutAndDirectionAsTheSameImage) {
  // The encoder takes the capture's own byte order, row direction and turn; the file must
  // be the one the plain RGB rows of the display give, at its own size and shrunk.
  std::mt19937 rng(5);
  // Layouts 1 and 3 of kLayouts, xrgb and xbgr.
  for (size_t layout : {1, 3})
    for (bool inv : {false, true})
      for (OutputTransform t : kTransforms) {
        Frame f = random_frame(45, 29, 12, layout, inv, rng, t);
        const uint32_t w = f.dw(), h = f.dh();
        std::vector<uint8_t> rgb = f.rgb();
        auto direct = encode_jpeg(f.view());
        auto plain = encode_jpeg(rgb_view(rgb.data(), w, h));
        ASSERT_TRUE(direct && plain);
        EXPECT_TRUE(*direct == *plain) << layout << " " << inv << " " << int(t);
        // The crop 3..w-5 by 4..h-9 is (w-8)x(h-13), so an unturned 45x29 frame gives 37x16.
        auto crop = encode_jpeg(crop_view(f.view(), 3, 4, w - 5, h - 9));
        auto crop_rgb = ref_crop(rgb, w, 3, 4, w - 5, h - 9);
        auto plain_crop = encode_jpeg(rgb_view(crop_rgb.data(), w - 8, h - 13));
        ASSERT_TRUE(crop && plain_crop);
        EXPECT_TRUE(*crop == *plain_crop) << layout << " " << inv << " " << int(t);
        // Shrinks to half the width and a third of the height, 22x9 for 45x29.
        auto shrunk = encode_jpeg_base64(f.view(), w / 2, h / 3);
        auto plain_shrunk = encode_jpeg_base64(rgb_view(rgb.data(), w, h), w / 2, h / 3);
        ASSERT_TRUE(shrunk && plain_shrunk);
        EXPECT_EQ(shrunk->base64, plain_shrunk->base64);
      }
}

}  // namespace
}  // namespace paneweld
