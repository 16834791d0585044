// Where a plain run of string bytes ends, for the reader and the writer alike. Long strings are
// the bulk of large messages, so a run is searched as wide as the processor allows.
#pragma once

#include <cstddef>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace json::scan {

// What ends a run: '"', '\\' and control bytes always; for the reader, which checks UTF-8 on
// its own, also every byte that is not ASCII.
enum class Stop { Special, SpecialOrNonAscii };

template <Stop kStop>
constexpr bool ends_run(unsigned char c) {
  if (c == '"' || c == '\\' || c < 0x20) return true;
  return kStop == Stop::SpecialOrNonAscii && c >= 0x80;
}

// 16 bytes a step, then byte by byte.
template <Stop kStop>
const char* find_16(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  while (end - p >= 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i control;
    if constexpr (kStop == Stop::SpecialOrNonAscii) {
      // Signed: bytes 0x80-0xff are negative, so one compare finds control bytes and non-ASCII.
      control = _mm_cmplt_epi8(v, _mm_set1_epi8(0x20));
    } else {
      // Unsigned v <= 0x1f exactly when max(v, 0x1f) == 0x1f.
      const __m128i control_max = _mm_set1_epi8(0x1f);
      control = _mm_cmpeq_epi8(_mm_max_epu8(v, control_max), control_max);
    }
    __m128i hit =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)), control);
    if (int mask = _mm_movemask_epi8(hit)) return p + __builtin_ctz(mask);
    p += 16;
  }
#endif
  while (p < end && !ends_run<kStop>(static_cast<unsigned char>(*p))) ++p;
  return p;
}

#if defined(__x86_64__)
// The bytes of `v` that end a run, as 0xff.
template <Stop kStop>
__attribute__((target("avx2"))) inline __m256i ends_run_32(__m256i v) {
  __m256i control;
  if constexpr (kStop == Stop::SpecialOrNonAscii) {
    control = _mm256_cmpgt_epi8(_mm256_set1_epi8(0x20), v);
  } else {
    const __m256i control_max = _mm256_set1_epi8(0x1f);
    control = _mm256_cmpeq_epi8(_mm256_max_epu8(v, control_max), control_max);
  }
  return _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(v, _mm256_set1_epi8('"')),
                                         _mm256_cmpeq_epi8(v, _mm256_set1_epi8('\\'))),
                         control);
}

// 64 bytes a step where the processor has AVX2; the last step's 16-byte search finds the byte.
template <Stop kStop>
__attribute__((target("avx2"))) const char* find_64(const char* p, const char* end) {
  while (end - p >= 64) {
    __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
    __m256i hit = _mm256_or_si256(ends_run_32<kStop>(a), ends_run_32<kStop>(b));
    if (!_mm256_testz_si256(hit, hit)) break;
    p += 64;
  }
  return find_16<kStop>(p, end);
}
#endif

// The first byte at or after `p` that ends a plain run, or `end`.
template <Stop kStop>
const char* find_run_end(const char* p, const char* end) {
#if defined(__x86_64__)
  static const bool avx2 = (__builtin_cpu_init(), __builtin_cpu_supports("avx2"));
  if (end - p >= 256 && avx2) return find_64<kStop>(p, end);
#endif
  return find_16<kStop>(p, end);
}

}  // namespace json::scan
