// Compact JSON output: minimal string escaping and shortest round-trip floats.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "json/value.h"

namespace json {

// Appends `s` as a JSON string. Only the quote, the backslash and control characters
// below 0x20 are escaped; everything else, non-ASCII included, is copied as it is.
void write_string(std::string& out, std::string_view s);

void write_int(std::string& out, int64_t v);
void write_uint(std::string& out, uint64_t v);

// Shortest text that reads back as the same double: plain decimal with at least one
// fractional digit when the decimal exponent lies in -5..15 (1.0, 0.00001), else
// exponent form with an explicit sign (1e+16, 2.5e-7). NaN and infinities become null.
void write_double(std::string& out, double v);

// Compact form of any value; object keys come out in their (sorted) map order.
void write_value(std::string& out, const Value& v);

// How many bytes write_string and write_value append: a large document's buffer is then made
// once, at its size, rather than grown and copied.
size_t written_string_size(std::string_view s);
size_t written_size(const Value& v);

inline std::string to_string(const Value& v) {
  std::string out;
  write_value(out, v);
  return out;
}

}  // namespace json
