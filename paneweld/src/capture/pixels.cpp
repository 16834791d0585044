#include "capture/pixels.h"

#include <emmintrin.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

namespace paneweld {

namespace {

constexpr double MAX_IMAGE_EDGE = 1568.0;
constexpr double MAX_IMAGE_PIXELS = 1150000.0;

uint32_t saturate_u32(double v) {
  if (!(v > 0)) return 0;  // also NaN
  if (v >= 4294967295.0) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(v);
}

// Source indices [lo, hi) that one target index averages over.
struct Span {
  uint32_t lo, hi;
};

std::vector<Span> box_spans(uint32_t source, uint32_t target) {
  double step = static_cast<double>(source) / target;
  std::vector<Span> spans(target);
  for (uint32_t i = 0; i < target; ++i) {
    uint32_t lo = saturate_u32(std::floor(i * step));
    uint32_t hi = saturate_u32(std::ceil((i + 1.0) * step));
    // Rounding can never push lo past the last index; keep reads inside regardless.
    lo = std::min(lo, source - 1);
    hi = std::max(std::min(hi, source), lo + 1);
    spans[i] = {lo, hi};
  }
  return spans;
}

uint32_t widest(const std::vector<Span>& spans) {
  uint32_t w = 0;
  for (Span s : spans) w = std::max(w, s.hi - s.lo);
  return w;
}

// floor(n / d) by one multiplication, exact for every n below 2^bits when bits <= 31
// (the round-up method: magic = ceil(2^(bits + ceil(log2 d)) / d), below 2^(bits + 1)).
class ExactDivider {
 public:
  ExactDivider() = default;
  ExactDivider(uint64_t d, unsigned bits) {
    unsigned log = 0;
    while ((uint64_t{1} << log) < d) ++log;
    shift_ = bits + log;
    magic_ = ((uint64_t{1} << shift_) + d - 1) / d;
  }
  uint64_t operator()(uint64_t n) const { return (n * magic_) >> shift_; }

 private:
  uint64_t magic_ = 0;
  unsigned shift_ = 0;
};

// Column sums over a box's rows, 16 bytes at a time (SSE2 is part of x86-64).
void add_row(uint16_t* __restrict sums, const uint8_t* __restrict src, size_t n, bool first) {
  const __m128i zero = _mm_setzero_si128();
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
    __m128i lo = _mm_unpacklo_epi8(v, zero);
    __m128i hi = _mm_unpackhi_epi8(v, zero);
    auto* out = reinterpret_cast<__m128i*>(sums + i);
    if (!first) {
      lo = _mm_add_epi16(lo, _mm_loadu_si128(out));
      hi = _mm_add_epi16(hi, _mm_loadu_si128(out + 1));
    }
    _mm_storeu_si128(out, lo);
    _mm_storeu_si128(out + 1, hi);
  }
  for (; i < n; ++i) sums[i] = static_cast<uint16_t>((first ? 0 : sums[i]) + src[i]);
}

void add_row(uint32_t* __restrict sums, const uint8_t* __restrict src, size_t n, bool first) {
  const __m128i zero = _mm_setzero_si128();
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
    __m128i lo = _mm_unpacklo_epi8(v, zero);
    __m128i hi = _mm_unpackhi_epi8(v, zero);
    __m128i parts[4] = {_mm_unpacklo_epi16(lo, zero), _mm_unpackhi_epi16(lo, zero),
                        _mm_unpacklo_epi16(hi, zero), _mm_unpackhi_epi16(hi, zero)};
    auto* out = reinterpret_cast<__m128i*>(sums + i);
    for (int k = 0; k < 4; ++k) {
      if (!first) parts[k] = _mm_add_epi32(parts[k], _mm_loadu_si128(out + k));
      _mm_storeu_si128(out + k, parts[k]);
    }
  }
  for (; i < n; ++i) sums[i] = (first ? 0 : sums[i]) + src[i];
}

void add_row(uint64_t* __restrict sums, const uint8_t* __restrict src, size_t n, bool first) {
  for (size_t i = 0; i < n; ++i) sums[i] = (first ? 0 : sums[i]) + src[i];
}

// `Sum` holds one byte column summed over a box's rows; the caller picks the narrowest
// type that cannot overflow. Totals of a box are exact integers either way.
template <class Sum>
void shrink(const PixelView& view, const std::vector<Span>& cols, const std::vector<Span>& rows,
            uint8_t* out) {
  const size_t row_bytes = static_cast<size_t>(view.width) * view.pixel_bytes;
  const uint32_t pb = view.pixel_bytes;
  const PixelLayout at = view.layout;
  std::vector<Sum> column_sums(row_bytes);
  Sum* sums = column_sums.data();

  uint32_t min_w = std::numeric_limits<uint32_t>::max(), max_w = 0;
  for (Span c : cols) {
    min_w = std::min(min_w, c.hi - c.lo);
    max_w = std::max(max_w, c.hi - c.lo);
  }
  const uint64_t max_total = uint64_t{max_w} * widest(rows) * 255;
  const unsigned total_bits = static_cast<unsigned>(std::bit_width(max_total));
  const bool by_multiply = total_bits <= 31;
  std::vector<ExactDivider> dividers(by_multiply ? max_w - min_w + 1 : 0);

  for (Span r : rows) {
    for (uint32_t y = r.lo; y < r.hi; ++y) add_row(sums, view.row(y), row_bytes, y == r.lo);
    const uint64_t box_h = r.hi - r.lo;
    for (uint32_t w = min_w; by_multiply && w <= max_w; ++w)
      dividers[w - min_w] = ExactDivider(w * box_h, total_bits);

    for (Span c : cols) {
      uint64_t tr = 0, tg = 0, tb = 0;
      const Sum* p = sums + static_cast<size_t>(c.lo) * pb;
      for (uint32_t x = c.lo; x < c.hi; ++x, p += pb) {
        tr += p[at.r];
        tg += p[at.g];
        tb += p[at.b];
      }
      const uint32_t box_w = c.hi - c.lo;
      if (by_multiply) {
        const ExactDivider& div = dividers[box_w - min_w];
        out[0] = static_cast<uint8_t>(div(tr));
        out[1] = static_cast<uint8_t>(div(tg));
        out[2] = static_cast<uint8_t>(div(tb));
      } else {
        const uint64_t count = box_w * box_h;
        out[0] = static_cast<uint8_t>(tr / count);
        out[1] = static_cast<uint8_t>(tg / count);
        out[2] = static_cast<uint8_t>(tb / count);
      }
      out += 3;
    }
  }
}

// The common case, 4-byte pixels in boxes of at most 257 rows: running totals along the
// row turn every box into one subtraction of two 4-lane vectors.
void shrink_pixels4(const PixelView& view, const std::vector<Span>& cols,
                    const std::vector<Span>& rows, uint8_t* out) {
  const size_t width = view.width;
  const PixelLayout at = view.layout;
  std::vector<uint16_t> column_sums(width * 4);
  std::vector<uint32_t> running((width + 1) * 4);  // running[4 * i] sums pixels [0, i)
  uint16_t* sums = column_sums.data();
  uint32_t* totals = running.data();

  uint32_t min_w = std::numeric_limits<uint32_t>::max(), max_w = 0;
  for (Span c : cols) {
    min_w = std::min(min_w, c.hi - c.lo);
    max_w = std::max(max_w, c.hi - c.lo);
  }
  const unsigned total_bits =
      static_cast<unsigned>(std::bit_width(uint64_t{max_w} * widest(rows) * 255));
  std::vector<ExactDivider> dividers(max_w - min_w + 1);

  const __m128i zero = _mm_setzero_si128();
  for (Span r : rows) {
    for (uint32_t y = r.lo; y < r.hi; ++y) add_row(sums, view.row(y), width * 4, y == r.lo);
    __m128i total = zero;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(totals), total);
    for (size_t i = 0; i < width; ++i) {
      __m128i pixel = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(sums + 4 * i));
      total = _mm_add_epi32(total, _mm_unpacklo_epi16(pixel, zero));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(totals + 4 * (i + 1)), total);
    }
    const uint64_t box_h = r.hi - r.lo;
    for (uint32_t w = min_w; w <= max_w; ++w)
      dividers[w - min_w] = ExactDivider(w * box_h, total_bits);
    for (Span c : cols) {
      __m128i box = _mm_sub_epi32(
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(totals + 4 * size_t{c.hi})),
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(totals + 4 * size_t{c.lo})));
      alignas(16) uint32_t lanes[4];
      _mm_store_si128(reinterpret_cast<__m128i*>(lanes), box);
      const ExactDivider& div = dividers[c.hi - c.lo - min_w];
      out[0] = static_cast<uint8_t>(div(lanes[at.r]));
      out[1] = static_cast<uint8_t>(div(lanes[at.g]));
      out[2] = static_cast<uint8_t>(div(lanes[at.b]));
      out += 3;
    }
  }
}

}  // namespace

std::optional<PixelLayout> shm_pixel_layout(uint32_t format) {
  switch (format) {
    case 0:  // argb8888
    case 1:  // xrgb8888
      return PixelLayout{2, 1, 0};
    case 0x34324241:  // abgr8888
    case 0x34324258:  // xbgr8888
      return PixelLayout{0, 1, 2};
    default:
      return std::nullopt;
  }
}

PixelView shm_view(const uint8_t* data, uint32_t width, uint32_t height, uint32_t stride,
                   PixelLayout layout, bool y_invert) {
  PixelView view{data, stride, 4, layout, width, height};
  if (y_invert && height > 0) {
    view.top = data + static_cast<ptrdiff_t>(height - 1) * stride;
    view.row_step = -static_cast<ptrdiff_t>(stride);
  }
  return view;
}

PixelView rgb_view(const uint8_t* rgb, uint32_t width, uint32_t height) {
  return PixelView{rgb, static_cast<ptrdiff_t>(width) * 3, 3, RGB_LAYOUT, width, height};
}

PixelView crop_view(const PixelView& view, uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1) {
  PixelView crop = view;
  crop.top = view.row(y0) + static_cast<ptrdiff_t>(x0) * view.pixel_bytes;
  crop.width = x1 - x0;
  crop.height = y1 - y0;
  return crop;
}

std::vector<uint8_t> convert_to_rgb(const PixelView& view) {
  std::vector<uint8_t> rgb(static_cast<size_t>(view.width) * view.height * 3);
  uint8_t* out = rgb.data();
  const PixelLayout at = view.layout;
  for (uint32_t y = 0; y < view.height; ++y) {
    const uint8_t* p = view.row(y);
    for (uint32_t x = 0; x < view.width; ++x, p += view.pixel_bytes, out += 3) {
      out[0] = p[at.r];
      out[1] = p[at.g];
      out[2] = p[at.b];
    }
  }
  return rgb;
}

std::pair<uint32_t, uint32_t> fit_image_size(uint32_t width, uint32_t height) {
  double w = std::max(width, 1u);
  double h = std::max(height, 1u);
  double s = std::min(std::sqrt(MAX_IMAGE_PIXELS / (w * h)),
                      std::min(MAX_IMAGE_EDGE / std::max(w, h), 1.0));
  auto edge = [](double v) { return std::max(saturate_u32(std::round(v)), 1u); };
  return {edge(w * s), edge(h * s)};
}

std::vector<uint8_t> downscale_box_average(const PixelView& view, uint32_t target_width,
                                           uint32_t target_height) {
  target_width = std::max(target_width, 1u);
  target_height = std::max(target_height, 1u);
  std::vector<uint8_t> out(static_cast<size_t>(target_width) * target_height * 3);
  if (view.width == 0 || view.height == 0) return out;
  std::vector<Span> cols = box_spans(view.width, target_width);
  std::vector<Span> rows = box_spans(view.height, target_height);
  uint64_t column_max = uint64_t{widest(rows)} * 255;
  if (view.pixel_bytes == 4 && column_max <= std::numeric_limits<uint16_t>::max() &&
      column_max * view.width <= std::numeric_limits<uint32_t>::max() >> 1)
    shrink_pixels4(view, cols, rows, out.data());
  else if (column_max <= std::numeric_limits<uint16_t>::max())
    shrink<uint16_t>(view, cols, rows, out.data());
  else if (column_max <= std::numeric_limits<uint32_t>::max())
    shrink<uint32_t>(view, cols, rows, out.data());
  else
    shrink<uint64_t>(view, cols, rows, out.data());
  return out;
}

}  // namespace paneweld
