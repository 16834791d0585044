#include "capture/box_sums.h"

namespace paneweld {

// One pass over the rows side by side: each column sum is written once, however many
// rows the box has. 16 bytes at a time with SSE2 (part of x86-64), as 16 lanes of 16
// bits with AVX2 where the CPU has it.
__attribute__((target("avx2"))) void sum_rows_avx2(uint16_t* __restrict sums,
                                                   const uint8_t* const* rows, size_t count,
                                                   size_t n) {
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    __m256i acc =
        _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[0] + i)));
    for (size_t k = 1; k < count; ++k)
      acc = _mm256_add_epi16(
          acc,
          _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[k] + i))));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(sums + i), acc);
  }
  for (; i < n; ++i) {
    uint16_t total = 0;
    for (size_t k = 0; k < count; ++k) total = static_cast<uint16_t>(total + rows[k][i]);
    sums[i] = total;
  }
}

void sum_rows_sse2(uint16_t* __restrict sums, const uint8_t* const* rows, size_t count, size_t n) {
  const __m128i zero = _mm_setzero_si128();
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    __m128i lo = zero, hi = zero;
    for (size_t k = 0; k < count; ++k) {
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[k] + i));
      lo = _mm_add_epi16(lo, _mm_unpacklo_epi8(v, zero));
      hi = _mm_add_epi16(hi, _mm_unpackhi_epi8(v, zero));
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(sums + i), lo);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(sums + i + 8), hi);
  }
  for (; i < n; ++i) {
    uint16_t total = 0;
    for (size_t k = 0; k < count; ++k) total = static_cast<uint16_t>(total + rows[k][i]);
    sums[i] = total;
  }
}

void sum_rows(uint16_t* __restrict sums, const uint8_t* const* rows, size_t count, size_t n) {
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2)
    sum_rows_avx2(sums, rows, count, n);
  else
    sum_rows_sse2(sums, rows, count, n);
}

}  // namespace paneweld
