// Text as the compositor sends it: repaired to UTF-8, and trimmed of Unicode whitespace.
#pragma once

#include <string>
#include <string_view>

namespace paneweld {

// `bytes` with every ill-formed sequence replaced by U+FFFD, one per maximal invalid
// subpart, so that whatever a peer sends can be printed as JSON text.
std::string utf8_lossy(std::string_view bytes);

// A text the compositor sent, repaired with utf8_lossy; a null pointer reads as empty.
// Every text of the compositor's that is kept, for a result or a message, comes through
// here, so that all of them are repaired the same way.
inline std::string compositor_text(std::string_view text) {
  return utf8_lossy(text);
}
inline std::string compositor_text(const char* text) {
  return compositor_text(std::string_view(text ? text : ""));
}

// `text` (valid UTF-8) without leading and trailing White_Space characters.
std::string_view trim_whitespace(std::string_view text);

// Empty or whitespace only.
inline bool is_blank(std::string_view text) {
  return trim_whitespace(text).empty();
}

}  // namespace paneweld
