/*
 * Repairs arbitrary bytes into UTF-8 and trims Unicode whitespace from both ends of already valid
 * UTF-8 text, decoding with the json library's sequence helpers. utf8_lossy copies well-formed
 * runs in one piece and appends one replacement per invalid stretch. trim_whitespace walks whole
 * code points inward from each end and stops at the first one that isn't whitespace or doesn't
 * decode.
 */
#include "unicode.h"

#include "json/utf8.h"

namespace paneweld {

namespace {

// Appended once for each invalid stretch that utf8_invalid_length measures.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  const char* p = bytes.data();
  const char* end = p + bytes.size();
  while (p < end) {
    const char* run = p;
    // Copy well-formed stretches in one piece.
    while (p < end) {
      // ASCII bytes skip the decoder; a zero length from utf8_sequence marks an ill-formed
      // sequence and ends the run.
      size_t len = static_cast<unsigned char>(*p) < 0x80 ? 1 : json::utf8_sequence(p, end);
      if (len == 0) break;
      p += len;
    }
    out.append(run, static_cast<size_t>(p - run));
    if (p < end) {
      out += kReplacement;
      // utf8_invalid_length decides how many bytes one replacement covers.
      p += json::utf8_invalid_length(p, end);
    }
  }
  return out;
}

std::string_view trim_whitespace(std::string_view text) {
  const char* begin = text.data();
  const char* end = begin + text.size();
  while (begin < end) {
    size_t len = json::utf8_sequence(begin, end);
    if (len == 0 || !is_white_space(json::utf8_code_point(begin, len))) break;
    begin += len;
  }
  while (end > begin) {
    const char* start = end - 1;
    while (start > begin && (static_cast<unsigned char>(*start) & 0xC0) == 0x80) --start;
    size_t len = static_cast<size_t>(end - start);
    if (json::utf8_sequence(start, end) != len ||
        !is_white_space(json::utf8_code_point(start, len)))
      break;
    end = start;
  }
  return {begin, static_cast<size_t>(end - begin)};
}

}  // namespace paneweld
