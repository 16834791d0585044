// Text as the compositor sends it: repaired to UTF-8, and trimmed of Unicode whitespace.
#pragma once

#include <string>
#include <string_view>

namespace paneweld {

// `bytes` with every ill-formed sequence replaced by U+FFFD, one per maximal invalid
// subpart, so that whatever a peer sends can be printed as JSON text.
std::string utf8_lossy(std::string_view bytes);

// `text` (valid UTF-8) without leading and trailing White_Space characters.
std::string_view trim_whitespace(std::string_view text);

// Empty or whitespace only.
inline bool is_blank(std::string_view text) {
  return trim_whitespace(text).empty();
}

}  // namespace paneweld
