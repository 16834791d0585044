// UTF-8 decoding, the one decoder of both programs: well-formedness as JSON text and the
// environment need it, the ill-formed stretches a repair replaces, and code points.
#pragma once

#include <cstddef>
#include <string_view>

namespace json {

// Length (1 to 4) of the well-formed UTF-8 sequence at `p`, or 0 when the bytes there are not
// one: a stray continuation or bad lead byte, a missing continuation, an overlong form, a
// surrogate, or a code point above U+10FFFF.
size_t utf8_sequence(const char* p, const char* end);

// Where `utf8_sequence` finds none: the length (1 to 3) of the ill-formed stretch at `p`, its
// maximal subpart in Unicode's terms. That is the bytes that begin a well-formed sequence but
// do not finish it, or the first byte alone; a repair puts one U+FFFD in place of each stretch.
size_t utf8_invalid_length(const char* p, const char* end);

// The code point of the well-formed sequence of `length` bytes at `p`.
char32_t utf8_code_point(const char* p, size_t length);

bool valid_utf8(std::string_view s);

}  // namespace json
