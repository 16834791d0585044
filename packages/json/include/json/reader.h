// One-pass JSON reading: whole values into json::Value, and a cursor for decoding records
// member by member with the usual record errors ("missing field `x`", "invalid type: ...").
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "json/value.h"

namespace json {

// Arrays and objects nest at most this deep; the outermost counts as level 1.
inline constexpr int kMaxDepth = 128;

// Why a text was refused, and where the reader stopped.
//
// Position convention: `line` counts from 1 and `column` is the 1-based byte column, on that
// line, of the last byte the reader took before it gave up (0 when it took none of that line).
// The offending byte itself is taken: `[1 2]` fails at column 4, the `2`. At the end of the input
// the position is the end of the text. A value of the wrong kind is taken whole when it is a
// scalar, so that it can be named, and only up to its opening bracket when it is an array or an
// object. Record errors found at a member's key point at the `:` after the key.
struct ReadError {
  std::string message;
  size_t line = 1;
  size_t column = 0;

  // "<message> at line <line> column <column>"
  std::string text() const;
};

// Reads a text that holds exactly one value, optionally surrounded by whitespace.
// Returns false with `error` filled when it does not.
bool read(std::string_view text, Value& out, ReadError& error);

// A cursor over one JSON text. Record decoders walk it step by step; every step returns false
// once the text has failed, and error() then holds the reason. The fail_* helpers record a
// decoder's own error at the current position and return false, so `return r.fail_...(...)`
// reads as the failure it is.
class Reader {
 public:
  enum class Kind { Object, Array, Other, End };

  explicit Reader(std::string_view text);

  // Kind of the next value, after skipping whitespace.
  Kind peek();

  // Takes the `{` of an object; then next_key() takes `"key":` and sets `end` instead at `}`.
  bool begin_object();
  bool next_key(std::string& key, bool& end);

  // Takes the `[` of an array; next_element() takes a separating `,` before every element but
  // the first, and sets `end` instead at `]`.
  bool begin_array();
  bool next_element(bool& end);

  // Takes one whole value.
  bool read_value(Value& out);
  // Takes one value that must be a string ("invalid type: ..., expected a string" otherwise).
  bool read_string(std::string& out);

  // Only whitespace may follow ("trailing characters" otherwise).
  bool finish();

  // "invalid type: <found>, expected <expected>", naming the value at the cursor, which is
  // taken as described above (a syntax error in it is reported instead).
  bool fail_invalid_type(std::string_view expected);
  // "invalid length <n>, expected <expected>"
  bool fail_invalid_length(size_t n, std::string_view expected);
  bool fail_missing_field(std::string_view field);
  bool fail_duplicate_field(std::string_view field);
  bool fail(std::string message);

  const ReadError& error() const { return error_; }

 private:
  bool parse_value(Value& out);
  bool parse_object(Value& out);
  bool parse_array(Value& out);
  bool parse_string(std::string& out);
  bool parse_escape(std::string& out);
  bool skip_utf8();
  bool parse_number(Value& out);
  bool parse_literal(std::string_view word);
  bool enter();
  bool separator_or_close(char close, const char* eof_text, const char* separator_text, bool& end);
  void skip_whitespace();
  bool fail_taking(std::string message);  // takes the byte at the cursor, then fails

  const char* begin_;
  const char* p_;
  const char* end_;
  int depth_ = 0;
  bool first_ = true;  // no member or element taken yet in the innermost open container
  ReadError error_;
};

}  // namespace json
