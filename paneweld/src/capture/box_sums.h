// Vector helpers of the box filter: column sums over rows of bytes, and exact division.
#pragma once

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

namespace paneweld {

// sums[i] = rows[0][i] + ... + rows[count - 1][i] for i < n, count >= 1. The caller keeps
// the sums below 2^16. sum_rows picks the widest instructions the CPU has.
void sum_rows(uint16_t* __restrict sums, const uint8_t* const* rows, size_t count, size_t n);
void sum_rows_sse2(uint16_t* __restrict sums, const uint8_t* const* rows, size_t count, size_t n);
void sum_rows_avx2(uint16_t* __restrict sums, const uint8_t* const* rows, size_t count, size_t n);

// The largest box whose sums divide_lanes divides exactly.
inline constexpr uint32_t MAX_FLOAT_BOX = 4096;

// floor(n / d) in each lane, for n below 256 * d and d <= MAX_FLOAT_BOX, given
// reciprocal = 1.0f / d. It is floor((n + 0.5) * reciprocal): floor((n + 0.5) / d) equals
// floor(n / d), the float error stays under 2^-15 for quotients up to 255, and
// (n + 0.5) / d lies at least 0.5 / d >= 2^-13 from the integers either side.
inline __m128i divide_lanes(__m128i n, float reciprocal) {
  __m128 q = _mm_mul_ps(_mm_add_ps(_mm_cvtepi32_ps(n), _mm_set1_ps(0.5f)), _mm_set1_ps(reciprocal));
  return _mm_cvttps_epi32(q);
}

}  // namespace paneweld
