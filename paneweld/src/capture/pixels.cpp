#include "capture/pixels.h"

#include "capture/box_sums.h"

#include <sys/mman.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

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

// Any pixel size and box size: plain 64-bit sums and divisions.
bool shrink_generic(const PixelView& view, const std::vector<Span>& cols,
                    const std::vector<Span>& rows, const RowSink& sink) {
  const size_t row_bytes = static_cast<size_t>(view.width) * view.pixel_bytes;
  const uint32_t pb = view.pixel_bytes;
  const uint8_t channels[3] = {view.layout.r, view.layout.g, view.layout.b};
  std::vector<uint64_t> sums(row_bytes);
  std::vector<uint8_t> line(cols.size() * pb);
  for (Span r : rows) {
    uint8_t* out = line.data();
    std::fill(sums.begin(), sums.end(), 0);
    for (uint32_t y = r.lo; y < r.hi; ++y) {
      const uint8_t* src = view.row(y);
      for (size_t i = 0; i < row_bytes; ++i) sums[i] += src[i];
    }
    for (Span c : cols) {
      const uint64_t count = uint64_t{c.hi - c.lo} * (r.hi - r.lo);
      for (uint8_t ch : channels) {
        uint64_t total = 0;
        for (uint32_t x = c.lo; x < c.hi; ++x) total += sums[size_t{x} * pb + ch];
        out[ch] = static_cast<uint8_t>(total / count);
      }
      out += pb;
    }
    if (!sink(line.data())) return false;
  }
  return true;
}

// The common case: 4-byte pixels and boxes of at most MAX_FLOAT_BOX pixels. Running
// totals along the row turn every box into one subtraction of two 4-lane vectors, and
// divide_lanes gives the exact means. Output pixels keep the source's byte order, so
// nothing is shuffled.

bool shrink_pixels4(const PixelView& view, const std::vector<Span>& cols,
                    const std::vector<Span>& rows, const RowSink& sink) {
  const size_t width = view.width;
  std::vector<uint16_t> column_sums(width * 4 + 8);  // room for the paired loads below
  std::vector<uint32_t> running((width + 2) * 4);    // running[4 * i] sums pixels [0, i)
  uint16_t* sums = column_sums.data();
  uint32_t* totals = running.data();

  uint32_t min_w = std::numeric_limits<uint32_t>::max(), max_w = 0;
  for (Span c : cols) {
    min_w = std::min(min_w, c.hi - c.lo);
    max_w = std::max(max_w, c.hi - c.lo);
  }
  std::vector<float> reciprocals(max_w - min_w + 1);
  const __m128i zero = _mm_setzero_si128();
  std::vector<uint8_t> line(cols.size() * 4);
  std::vector<const uint8_t*> box_rows;

  for (Span r : rows) {
    uint8_t* out = line.data();
    box_rows.clear();
    for (uint32_t y = r.lo; y < r.hi; ++y) box_rows.push_back(view.row(y));
    sum_rows(sums, box_rows.data(), box_rows.size(), width * 4);
    // Two pixels per step; a last odd pixel pairs with the zeroed slack.
    __m128i total = zero;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(totals), total);
    for (size_t i = 0; i < width; i += 2) {
      __m128i two = _mm_loadu_si128(reinterpret_cast<const __m128i*>(sums + 4 * i));
      total = _mm_add_epi32(total, _mm_unpacklo_epi16(two, zero));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(totals + 4 * (i + 1)), total);
      total = _mm_add_epi32(total, _mm_unpackhi_epi16(two, zero));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(totals + 4 * (i + 2)), total);
    }
    const uint32_t box_h = r.hi - r.lo;
    for (uint32_t w = min_w; w <= max_w; ++w)
      reciprocals[w - min_w] = 1.0f / static_cast<float>(w * box_h);
    for (Span c : cols) {
      __m128i box = _mm_sub_epi32(
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(totals + 4 * size_t{c.hi})),
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(totals + 4 * size_t{c.lo})));
      __m128i mean = divide_lanes(box, reciprocals[c.hi - c.lo - min_w]);
      _mm_storeu_si32(out, _mm_packus_epi16(_mm_packs_epi32(mean, zero), zero));
      out += 4;
    }
    if (!sink(line.data())) return false;
  }
  return true;
}

bool shrink(const PixelView& view, const std::vector<Span>& cols, const std::vector<Span>& rows,
            const RowSink& sink) {
  const uint64_t column_max = uint64_t{widest(rows)} * 255;
  // Column sums must fit 16 bits; the running totals may wrap, their differences cannot.
  if (view.pixel_bytes == 4 && column_max <= std::numeric_limits<uint16_t>::max() &&
      uint64_t{widest(cols)} * widest(rows) <= MAX_FLOAT_BOX)
    return shrink_pixels4(view, cols, rows, sink);
  return shrink_generic(view, cols, rows, sink);
}

// A view's pixels as rows that lie left to right in memory, which the filter sums.
struct MemoryRows {
  PixelView view;
  bool turned;    // memory row k is display column k, else display row k
  bool mirrored;  // memory rows run right to left (bottom to top when turned)
};

MemoryRows memory_rows(const PixelView& v) {
  const auto pb = static_cast<ptrdiff_t>(v.pixel_bytes);
  PixelView rows = v;
  rows.col_step = pb;
  if (v.col_step == pb || v.col_step == -pb) {
    const bool mirrored = v.col_step < 0;
    if (mirrored) rows.top = v.pixel(v.width - 1, 0);
    return {rows, false, mirrored};
  }
  const bool mirrored = v.row_step < 0;
  rows.top = v.pixel(0, mirrored ? v.height - 1 : 0);
  rows.row_step = v.col_step;
  rows.width = v.height;
  rows.height = v.width;
  return {rows, true, mirrored};
}

// The same boxes counted from the other end of `extent`.
void mirror(std::vector<Span>& spans, uint32_t extent) {
  for (Span& s : spans) s = {extent - s.hi, extent - s.lo};
}

// Working memory for a turned shrink: the shrunk image and the lines on their way into it.
// Its fresh pages can cost more than the filter itself: taken 4 KiB at a time, a 4K
// frame's 4.6 MB image took 15 to 30 ms of page faults on a virtual machine whose faults
// are dear, against 6 ms of summing, and about 2 ms as huge pages. So the memory is
// aligned for huge pages and asks for them; the request is only a hint, and without it
// the pages are ordinary ones.
class TurnMemory {
 public:
  explicit TurnMemory(size_t size) {
    // Smaller images take few pages, and one huge page would be more to clear.
    const size_t align = size >= kHugePage ? kHugePage : 1;
    const size_t whole_pages = (std::max<size_t>(size, 1) + align - 1) / align * align;
    mapped_ = whole_pages + align - 1;  // and room to align them
    void* p = mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    base_ = static_cast<uint8_t*>(p);
    data_ = base_ + (align - reinterpret_cast<uintptr_t>(base_) % align) % align;
    if (align == kHugePage) madvise(data_, whole_pages, MADV_HUGEPAGE);
  }
  ~TurnMemory() { munmap(base_, mapped_); }
  TurnMemory(const TurnMemory&) = delete;
  TurnMemory& operator=(const TurnMemory&) = delete;
  uint8_t* data() const { return data_; }

 private:
  static constexpr size_t kHugePage = size_t{2} << 20;
  size_t mapped_ = 0;
  uint8_t* base_ = nullptr;
  uint8_t* data_ = nullptr;
};

// Shrunk lines that become columns of the image, held until there are enough of them to
// write whole cache lines of each image row.
class ColumnBlock {
 public:
  static constexpr uint32_t kLines = 16;

  // `lines` holds kLines lines of `length` pixels.
  ColumnBlock(uint8_t* lines, uint32_t length, size_t pixel_bytes)
      : length_(length), pb_(pixel_bytes), lines_(lines) {}

  // Keeps a copy of `line`; true when the block is full.
  bool add(const uint8_t* line) {
    std::memcpy(lines_ + size_t{count_} * length_ * pb_, line, length_ * pb_);
    return ++count_ == kLines;
  }

  // Writes the lines held as the next columns from `column` on, rows `row_bytes` apart;
  // returns where the column after them starts.
  uint8_t* write(uint8_t* column, size_t row_bytes) {
    const uint32_t done = pb_ == 4 ? put_tiles(column, row_bytes) : 0;
    for (uint32_t y = done; y < length_; ++y) put_row(column, row_bytes, y, 0);
    column += count_ * pb_;
    count_ = 0;
    return column;
  }

 private:
  const uint8_t* line(uint32_t k) const { return lines_ + size_t{k} * length_ * pb_; }

  // Row y of the columns, from line `from` on.
  void put_row(uint8_t* column, size_t row_bytes, uint32_t y, uint32_t from) const {
    uint8_t* out = column + y * row_bytes;
    for (uint32_t k = from; k < count_; ++k) std::memcpy(out + k * pb_, line(k) + y * pb_, pb_);
  }

  // 4-byte pixels, 4x4 at a time turned in registers; returns the rows written whole.
  uint32_t put_tiles(uint8_t* column, size_t row_bytes) const {
    uint32_t y = 0;
    for (; y + 4 <= length_; y += 4) {
      uint8_t* out = column + y * row_bytes;
      uint32_t k = 0;
      for (; k + 4 <= count_; k += 4) {
        auto load = [&](uint32_t i) {
          return _mm_loadu_si128(reinterpret_cast<const __m128i*>(line(k + i) + y * 4));
        };
        const __m128i a = load(0), b = load(1), c = load(2), d = load(3);
        const __m128i ab_lo = _mm_unpacklo_epi32(a, b), cd_lo = _mm_unpacklo_epi32(c, d);
        const __m128i ab_hi = _mm_unpackhi_epi32(a, b), cd_hi = _mm_unpackhi_epi32(c, d);
        const __m128i turned[4] = {
            _mm_unpacklo_epi64(ab_lo, cd_lo), _mm_unpackhi_epi64(ab_lo, cd_lo),
            _mm_unpacklo_epi64(ab_hi, cd_hi), _mm_unpackhi_epi64(ab_hi, cd_hi)};
        for (size_t i = 0; i < 4; ++i)
          _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i * row_bytes + k * 4), turned[i]);
      }
      for (uint32_t i = 0; i < 4; ++i) put_row(column, row_bytes, y + i, k);
    }
    return y;
  }

  uint32_t length_;
  size_t pb_;
  uint8_t* lines_;
  uint32_t count_ = 0;
};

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
                   PixelLayout layout, bool y_invert, OutputTransform transform) {
  // Where the frame's rows and columns run in the buffer, as the compositor drew it.
  const uint8_t* corner = data;
  ptrdiff_t down = stride, right = 4;
  if (y_invert && height > 0) {
    corner += static_cast<ptrdiff_t>(height - 1) * down;
    down = -down;
  }
  // The frame holds the display turned counter-clockwise, mirrored first when flipped.
  // Turning it back: which corner of the frame is the display's top-left pixel, and
  // whether the display's rows run along the frame's columns.
  struct Turn {
    bool mirror_x, mirror_y, swap;
  };
  static constexpr Turn kTurns[] = {
      {false, false, false},  // normal
      {false, true, true},    // 90: the frame's bottom-left corner comes to the top-left
      {true, true, false},    // 180
      {true, false, true},    // 270
      {true, false, false},   // flipped
      {false, false, true},   // flipped-90: the frame's columns become rows
      {false, true, false},   // flipped-180
      {true, true, true},     // flipped-270
  };
  const Turn turn = kTurns[static_cast<uint8_t>(transform)];
  if (turn.mirror_x && width > 0) {
    corner += static_cast<ptrdiff_t>(width - 1) * right;
    right = -right;
  }
  if (turn.mirror_y && height > 0) {
    corner += static_cast<ptrdiff_t>(height - 1) * down;
    down = -down;
  }
  if (turn.swap) return PixelView{corner, right, down, 4, layout, height, width};
  return PixelView{corner, down, right, 4, layout, width, height};
}

PixelView crop_view(const PixelView& view, uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1) {
  PixelView crop = view;
  crop.top = view.pixel(x0, y0);
  crop.width = x1 - x0;
  crop.height = y1 - y0;
  return crop;
}

std::pair<uint32_t, uint32_t> fit_image_size(uint32_t width, uint32_t height) {
  double w = std::max(width, 1u);
  double h = std::max(height, 1u);
  double s = std::min(std::sqrt(MAX_IMAGE_PIXELS / (w * h)),
                      std::min(MAX_IMAGE_EDGE / std::max(w, h), 1.0));
  auto edge = [](double v) { return std::max(saturate_u32(std::round(v)), 1u); };
  return {edge(w * s), edge(h * s)};
}

bool downscale_box_average(const PixelView& view, uint32_t target_width, uint32_t target_height,
                           const RowSink& sink) {
  target_width = std::max(target_width, 1u);
  target_height = std::max(target_height, 1u);
  if (view.width == 0 || view.height == 0) {
    std::vector<uint8_t> blank(size_t{target_width} * view.pixel_bytes);
    for (uint32_t y = 0; y < target_height; ++y)
      if (!sink(blank.data())) return false;
    return true;
  }
  // The boxes are the display's; each is then found in memory.
  std::vector<Span> cols = box_spans(view.width, target_width);
  std::vector<Span> rows = box_spans(view.height, target_height);
  const MemoryRows memory = memory_rows(view);
  if (!memory.turned) {
    if (memory.mirrored) mirror(cols, view.width);
    return shrink(memory.view, cols, rows, sink);
  }
  // Memory row k holds display column k: its shrunk line is column k of the image. Lines
  // are gathered sixteen at a time and written across the image as pieces of its rows,
  // so that the writes fill whole cache lines instead of touching one per pixel.
  if (memory.mirrored) mirror(rows, view.height);
  const size_t pb = view.pixel_bytes;
  const size_t line_bytes = size_t{target_width} * pb;
  const size_t image_bytes = line_bytes * target_height;
  TurnMemory memory_for_turn(image_bytes + ColumnBlock::kLines * size_t{target_height} * pb);
  uint8_t* image = memory_for_turn.data();
  ColumnBlock block(image + image_bytes, target_height, pb);
  uint8_t* column = image;
  shrink(memory.view, rows, cols, [&](const uint8_t* line) {
    if (block.add(line)) column = block.write(column, line_bytes);
    return true;
  });
  block.write(column, line_bytes);
  for (uint32_t y = 0; y < target_height; ++y)
    if (!sink(image + y * line_bytes)) return false;
  return true;
}

}  // namespace paneweld
