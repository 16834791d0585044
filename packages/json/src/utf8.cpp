#include "json/utf8.h"

#include <algorithm>

namespace json {

namespace {

struct Prefix {
  size_t taken;   // bytes at the start that fit a well-formed sequence
  size_t needed;  // bytes that sequence has; taken == needed when it is whole
};

// How far the bytes at `p` go towards one well-formed sequence.
Prefix sequence_prefix(const char* p, const char* end) {
  unsigned c = static_cast<unsigned char>(p[0]);
  if (c < 0x80) return {1, 1};
  size_t needed = 0;
  unsigned lo = 0x80, hi = 0xbf;  // the range of the second byte
  if (c >= 0xc2 && c <= 0xdf) {
    needed = 2;
  } else if (c >= 0xe0 && c <= 0xef) {
    // E0 needs A0.. (no overlong forms), ED stops at 9F (no surrogates).
    needed = 3;
    if (c == 0xe0) lo = 0xa0;
    if (c == 0xed) hi = 0x9f;
  } else if (c >= 0xf0 && c <= 0xf4) {
    // F0 needs 90.. (no overlong forms), F4 stops at 8F (nothing above U+10FFFF).
    needed = 4;
    if (c == 0xf0) lo = 0x90;
    if (c == 0xf4) hi = 0x8f;
  } else {
    return {0, 1};
  }
  size_t taken = 1;
  for (; taken < needed && p + taken < end; ++taken) {
    unsigned b = static_cast<unsigned char>(p[taken]);
    if (b < lo || b > hi) break;
    lo = 0x80;
    hi = 0xbf;
  }
  return {taken, needed};
}

}  // namespace

size_t utf8_sequence(const char* p, const char* end) {
  Prefix prefix = sequence_prefix(p, end);
  return prefix.taken == prefix.needed ? prefix.needed : 0;
}

size_t utf8_invalid_length(const char* p, const char* end) {
  return std::max<size_t>(sequence_prefix(p, end).taken, 1);
}

char32_t utf8_code_point(const char* p, size_t length) {
  auto byte = [&](size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(p[i])); };
  switch (length) {
    case 1:
      return byte(0);
    case 2:
      return (byte(0) & 0x1f) << 6 | (byte(1) & 0x3f);
    case 3:
      return (byte(0) & 0x0f) << 12 | (byte(1) & 0x3f) << 6 | (byte(2) & 0x3f);
    default:
      return (byte(0) & 0x07) << 18 | (byte(1) & 0x3f) << 12 | (byte(2) & 0x3f) << 6 |
             (byte(3) & 0x3f);
  }
}

bool valid_utf8(std::string_view s) {
  const char* p = s.data();
  const char* end = p + s.size();
  while (p < end) {
    if (static_cast<unsigned char>(*p) < 0x80) {
      ++p;
      continue;
    }
    size_t n = utf8_sequence(p, end);
    if (n == 0) return false;
    p += n;
  }
  return true;
}

}  // namespace json
