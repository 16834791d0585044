// UTF-8 well-formedness, as JSON text and the host's environment need it.
#pragma once

#include <cstddef>
#include <string_view>

namespace json {

// Length (1 to 4) of the well-formed UTF-8 sequence at `p`, or 0 when the bytes there are not
// one: a stray continuation or bad lead byte, a missing continuation, an overlong form, a
// surrogate, or a code point above U+10FFFF.
size_t utf8_sequence(const char* p, const char* end);

bool valid_utf8(std::string_view s);

}  // namespace json
