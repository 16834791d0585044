/*
 * Parses JSON with one cursor p_ over [begin_, end_), plus depth_ and first_, which every step
 * shares. parse_value dispatches on the first byte to the object, array, string, literal and
 * number parsers. The record-decoder steps (begin_object, next_key, begin_array, next_element,
 * read_value, read_string) move the same cursor, and the parsers for nested containers reuse
 * next_key and next_element. The first failure records its message, and fail() then derives the
 * line and column from how far p_ got.
 */
#include "json/reader.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "json/utf8.h"
#include "json/writer.h"
#include "scan.h"

namespace json {

namespace {

// The first byte at or after `p` that ends a plain run of a string: '"', '\\', a control byte
// or non-ASCII, which is checked as UTF-8.
const char* scan_plain(const char* p, const char* end) {
  return scan::find_run_end<scan::Stop::SpecialOrNonAscii>(p, end);
}

bool is_whitespace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Encodes a code point from parse_escape as UTF-8. For example, U+00E9 gives 0xc3 0xa9, since 0xe9
// >> 6 is 3 and 0xe9 & 0x3f is 0x29.
void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    char b[2] = {static_cast<char>(0xc0 | (cp >> 6)), static_cast<char>(0x80 | (cp & 0x3f))};
    out.append(b, 2);
  } else if (cp < 0x10000) {
    char b[3] = {static_cast<char>(0xe0 | (cp >> 12)), static_cast<char>(0x80 | ((cp >> 6) & 0x3f)),
                 static_cast<char>(0x80 | (cp & 0x3f))};
    out.append(b, 3);
  } else {
    char b[4] = {
        static_cast<char>(0xf0 | (cp >> 18)), static_cast<char>(0x80 | ((cp >> 12) & 0x3f)),
        static_cast<char>(0x80 | ((cp >> 6) & 0x3f)), static_cast<char>(0x80 | (cp & 0x3f))};
    out.append(b, 4);
  }
}

// How a value of the wrong kind is named in "invalid type: ..." messages.
std::string describe(const Value& v) {
  // Integers of either sign class print alike. Strings go through write_string, so quotes and
  // control bytes appear escaped inside the message.
  struct Visitor {
    std::string operator()(std::nullptr_t) { return "null"; }
    std::string operator()(bool b) { return b ? "boolean `true`" : "boolean `false`"; }
    std::string operator()(int64_t i) { return "integer `" + std::to_string(i) + "`"; }
    std::string operator()(uint64_t u) { return "integer `" + std::to_string(u) + "`"; }
    std::string operator()(double d) {
      std::string out = "floating point `";
      // write_double keeps a fractional digit, so 1.0 is named "floating point `1.0`" and not as
      // an integer.
      write_double(out, d);
      return out + "`";
    }
    std::string operator()(const std::string& s) {
      std::string out = "string ";
      write_string(out, s);
      return out;
    }
    std::string operator()(const Array&) { return "sequence"; }
    std::string operator()(const Object&) { return "map"; }
  };
  return std::visit(Visitor{}, v.data());
}

}  // namespace

std::string ReadError::text() const {
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

bool read(std::string_view text, Value& out, ReadError& error) {
  Reader reader(text);
  // out is only assigned when a value parses completely, so on failure it keeps what it held
  // before.
  if (reader.read_value(out) && reader.finish()) return true;
  error = reader.error();
  return false;
}

Reader::Reader(std::string_view text)
    : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

void Reader::skip_whitespace() {
  while (p_ < end_ && is_whitespace(*p_)) ++p_;
}

Reader::Kind Reader::peek() {
  skip_whitespace();
  if (p_ == end_) return Kind::End;
  if (*p_ == '{') return Kind::Object;
  if (*p_ == '[') return Kind::Array;
  return Kind::Other;
}

bool Reader::fail(std::string message) {
  error_.message = std::move(message);
  // Positions are only needed on failure, so they are counted here rather than while reading.
  error_.line = 1;
  // Each newline before p_ moves line_start to the byte after it. The column is then the count of
  // bytes taken on the last line. For example, with "[1 2]" p_ stands past the 2 at offset 4, so
  // the column is 4.
  const char* line_start = begin_;
  for (const char* q = begin_; q < p_;) {
    const void* nl = std::memchr(q, '\n', p_ - q);
    if (!nl) break;
    ++error_.line;
    q = static_cast<const char*>(nl) + 1;
    line_start = q;
  }
  error_.column = static_cast<size_t>(p_ - line_start);
  return false;
}

bool Reader::fail_taking(std::string message) {
  // Moving past the offending byte makes the column name that byte, following the convention in
  // reader.h. At the end of the input there is no byte to take.
  if (p_ < end_) ++p_;
  return fail(std::move(message));
}

bool Reader::fail_invalid_type(std::string_view expected) {
  skip_whitespace();
  std::string found;
  // A container is taken only up to its bracket and named generically, so none of its contents is
  // parsed. A scalar is parsed whole so it can be quoted in the message.
  if (p_ < end_ && (*p_ == '[' || *p_ == '{')) {
    found = *p_ == '[' ? "sequence" : "map";
    ++p_;
  } else {
    Value v;
    if (!parse_value(v)) return false;
    found = describe(v);
  }
  return fail("invalid type: " + found + ", expected " + std::string(expected));
}

bool Reader::fail_invalid_length(size_t n, std::string_view expected) {
  return fail("invalid length " + std::to_string(n) + ", expected " + std::string(expected));
}

bool Reader::fail_missing_field(std::string_view field) {
  return fail("missing field `" + std::string(field) + "`");
}

bool Reader::fail_duplicate_field(std::string_view field) {
  return fail("duplicate field `" + std::string(field) + "`");
}

bool Reader::enter() {
  ++p_;  // the opening bracket
  // depth_ is raised before the check, so the 129th nested bracket fails after being taken. For
  // example, 129 `[` in a row fail at column 129.
  if (++depth_ > kMaxDepth) return fail("recursion limit exceeded");
  // first_ is a single flag rather than a stack. Each new container resets it, and closing one
  // sets it back to false for the container around it.
  first_ = true;
  return true;
}

bool Reader::begin_object() {
  skip_whitespace();
  if (p_ == end_) return fail("EOF while parsing a value");
  if (*p_ != '{') return fail_invalid_type("a map");
  return enter();
}

// Steps over the `,` before the next member of a container, or over its closing bracket.
bool Reader::separator_or_close(char close, const char* eof_text, const char* separator_text,
                                bool& end) {
  skip_whitespace();
  if (p_ == end_) return fail(eof_text);
  if (*p_ == close) {
    ++p_;
    --depth_;
    // The closed container was itself a member of the enclosing one, so a comma is now required
    // there.
    first_ = false;
    end = true;
    return true;
  }
  // The separator is only demanded after something has been taken. Checking for the close after
  // the comma rejects "[1,]" with "trailing comma" at the `]`.
  if (!first_) {
    if (*p_ != ',') return fail_taking(separator_text);
    ++p_;
    skip_whitespace();
    if (p_ == end_) return fail(eof_text);
    if (*p_ == close) return fail_taking("trailing comma");
  }
  end = false;
  return true;
}

bool Reader::next_key(std::string& key, bool& end) {
  if (!separator_or_close('}', "EOF while parsing an object", "expected `,` or `}`", end))
    return false;
  if (end) return true;
  if (*p_ != '"') return fail_taking("key must be a string");
  if (!parse_string(key)) return false;
  skip_whitespace();
  if (p_ == end_) return fail("EOF while parsing an object");
  if (*p_ != ':') return fail_taking("expected `:`");
  ++p_;
  // From here on this object needs a `,` before its next key. The caller then reads the member's
  // value.
  first_ = false;
  return true;
}

bool Reader::begin_array() {
  skip_whitespace();
  if (p_ == end_) return fail("EOF while parsing a value");
  if (*p_ != '[') return fail_invalid_type("a sequence");
  return enter();
}

bool Reader::next_element(bool& end) {
  if (!separator_or_close(']', "EOF while parsing a list", "expected `,` or `]`", end))
    return false;
  // Set even before the element's value is read, so the following call expects a comma whether or
  // not the element was a container.
  first_ = false;
  return true;
}

bool Reader::read_value(Value& out) {
  if (!parse_value(out)) return false;
  // Lets a following next_key or next_element demand a comma, whatever nesting the value held.
  first_ = false;
  return true;
}

bool Reader::read_string(std::string& out) {
  skip_whitespace();
  if (p_ == end_) return fail("EOF while parsing a value");
  if (*p_ != '"') return fail_invalid_type("a string");
  if (!parse_string(out)) return false;
  first_ = false;
  return true;
}

bool Reader::finish() {
  skip_whitespace();
  if (p_ != end_) return fail_taking("trailing characters");
  return true;
}

bool Reader::parse_value(Value& out) {
  skip_whitespace();
  if (p_ == end_) return fail("EOF while parsing a value");
  switch (*p_) {
    case '{':
      return parse_object(out);
    case '[':
      return parse_array(out);
    case '"': {
      std::string s;
      if (!parse_string(s)) return false;
      out = Value(std::move(s));
      return true;
    }
    case 't':
      if (!parse_literal("true")) return false;
      out = Value(true);
      return true;
    case 'f':
      if (!parse_literal("false")) return false;
      out = Value(false);
      return true;
    case 'n':
      if (!parse_literal("null")) return false;
      out = Value(nullptr);
      return true;
    default:
      if (*p_ == '-' || is_digit(*p_)) return parse_number(out);
      return fail_taking("expected value");
  }
}

bool Reader::parse_object(Value& out) {
  if (!enter()) return false;
  Object object;
  std::string key;
  for (;;) {
    bool end;
    if (!next_key(key, end)) return false;
    if (end) break;
    Value v;
    if (!parse_value(v)) return false;
    // A repeated key keeps its last value.
    object.insert_or_assign(std::move(key), std::move(v));
    key.clear();
    // Whatever the nested value left in first_, the next member of this object must be preceded by
    // a comma.
    first_ = false;
  }
  out = Value(std::move(object));
  return true;
}

bool Reader::parse_array(Value& out) {
  if (!enter()) return false;
  Array array;
  for (;;) {
    bool end;
    if (!next_element(end)) return false;
    if (end) break;
    Value v;
    if (!parse_value(v)) return false;
    array.push_back(std::move(v));
    first_ = false;
  }
  out = Value(std::move(array));
  return true;
}

bool Reader::parse_string(std::string& out) {
  ++p_;  // the opening quote
  out.clear();
  // Plain bytes, non-ASCII included once checked, stay in the current run and are appended in one
  // piece. Only an escape flushes the run early, and the run restarts after it.
  const char* run = p_;
  for (;;) {
    p_ = scan_plain(p_, end_);
    if (p_ == end_) return fail("EOF while parsing a string");
    unsigned char c = static_cast<unsigned char>(*p_);
    if (c == '"') {
      out.append(run, static_cast<size_t>(p_ - run));
      ++p_;
      return true;
    }
    if (c >= 0x80) {
      if (!skip_utf8()) return false;
    } else if (c == '\\') {
      out.append(run, static_cast<size_t>(p_ - run));
      if (!parse_escape(out)) return false;
      run = p_;
    } else {
      // scan_plain stops only at '"', '\\', non-ASCII and control bytes. Anything else reaching
      // here is therefore a byte below 0x20.
      return fail_taking("control character found while parsing a string");
    }
  }
}

bool Reader::skip_utf8() {
  size_t n = utf8_sequence(p_, end_);
  // An ill-formed sequence is reported at its first byte.
  if (n == 0) return fail_taking("invalid UTF-8 in string");
  p_ += n;
  return true;
}

bool Reader::parse_escape(std::string& out) {
  ++p_;  // the backslash
  if (p_ == end_) return fail("EOF while parsing a string");
  char c = *p_;
  switch (c) {
    case '"':
      out += '"';
      break;
    case '\\':
      out += '\\';
      break;
    case '/':
      out += '/';
      break;
    case 'b':
      out += '\b';
      break;
    case 'f':
      out += '\f';
      break;
    case 'n':
      out += '\n';
      break;
    case 'r':
      out += '\r';
      break;
    case 't':
      out += '\t';
      break;
    case 'u': {
      // Each digit is reached by pre-increment, so p_ ends on the last hex digit. The ++p_ after
      // the switch then steps past it.
      auto hex4 = [this](uint32_t& v) {
        v = 0;
        for (int i = 0; i < 4; ++i) {
          ++p_;
          if (p_ == end_) return fail("EOF while parsing a string");
          int h = hex_value(*p_);
          if (h < 0) return fail_taking("invalid escape");
          v = v << 4 | static_cast<uint32_t>(h);
        }
        return true;
      };
      uint32_t cp;
      if (!hex4(cp)) return false;
      // A trailing surrogate without a leading one is refused. fail_taking takes the last hex
      // digit, so the column points at it.
      if (cp >= 0xdc00 && cp <= 0xdfff) return fail_taking("invalid unicode code point");
      if (cp >= 0xd800 && cp <= 0xdbff) {
        // A leading surrogate must be followed by an escaped trailing one.
        if (end_ - p_ < 3 || p_[1] != '\\' || p_[2] != 'u') {
          ++p_;
          return fail_taking("invalid unicode code point");
        }
        // Leaves p_ on the 'u', so that hex4's pre-increment lands on the first digit.
        p_ += 2;
        uint32_t low;
        if (!hex4(low)) return false;
        if (low < 0xdc00 || low > 0xdfff) return fail_taking("invalid unicode code point");
        cp = 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00);
      }
      append_utf8(out, cp);
      break;
    }
    default:
      return fail_taking("invalid escape");
  }
  ++p_;
  return true;
}

bool Reader::parse_literal(std::string_view word) {
  // Compared byte by byte, so "tru" at the end is an EOF error and "trux" fails with "expected
  // ident" at the x.
  for (char expected : word) {
    if (p_ == end_) return fail("EOF while parsing a value");
    if (*p_ != expected) return fail_taking("expected ident");
    ++p_;
  }
  return true;
}

bool Reader::parse_number(Value& out) {
  const char* start = p_;
  bool negative = *p_ == '-';
  if (negative) ++p_;
  if (p_ == end_) return fail("EOF while parsing a value");
  uint64_t magnitude = 0;
  bool overflow = false;
  if (*p_ == '0') {
    ++p_;
    // A leading zero may not be followed by digits. "01" fails, taking the 1.
    if (p_ < end_ && is_digit(*p_)) return fail_taking("invalid number");
  } else if (is_digit(*p_)) {
    for (; p_ < end_ && is_digit(*p_); ++p_) {
      unsigned d = static_cast<unsigned>(*p_ - '0');
      // This flags when magnitude * 10 + d would pass the uint64 maximum. For example,
      // 18446744073709551616 overflows and is read as a double. Once the flag is set, magnitude's
      // wrapped value is no longer used.
      if (magnitude > (std::numeric_limits<uint64_t>::max() - d) / 10) overflow = true;
      magnitude = magnitude * 10 + d;
    }
  } else {
    return fail_taking("invalid number");
  }
  bool fractional = false;
  if (p_ < end_ && *p_ == '.') {
    fractional = true;
    ++p_;
    if (p_ == end_) return fail("EOF while parsing a value");
    if (!is_digit(*p_)) return fail_taking("invalid number");
    while (p_ < end_ && is_digit(*p_)) ++p_;
  }
  if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
    fractional = true;
    ++p_;
    if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    if (p_ == end_) return fail("EOF while parsing a value");
    if (!is_digit(*p_)) return fail_taking("invalid number");
    while (p_ < end_ && is_digit(*p_)) ++p_;
  }
  if (!fractional && !overflow) {
    constexpr uint64_t kInt64Max = std::numeric_limits<int64_t>::max();
    if (!negative) {
      // Non-negative values up to INT64_MAX become int64, and larger ones become uint64. For
      // example, 9223372036854775808 stays uint64.
      out = magnitude <= kInt64Max ? Value(static_cast<int64_t>(magnitude)) : Value(magnitude);
      return true;
    }
    // Values down to -2^63 fit. 0 - magnitude wraps in uint64, and the conversion yields INT64_MIN
    // for magnitude 2^63. "-0" gives integer 0.
    if (magnitude <= kInt64Max + 1) {
      out = Value(static_cast<int64_t>(0 - magnitude));
      return true;
    }
  }
  // Everything else is a double, rounded correctly from the full text.
  double d = 0;
  // The whole text from start, sign included, is handed over. The ptr check makes sure from_chars
  // consumed exactly what the grammar above accepted.
  auto [ptr, ec] = std::from_chars(start, p_, d);
  if (ec == std::errc::result_out_of_range) {
    // Tiny magnitudes round to zero or a subnormal; only overflow is an error.
    std::string copy(start, p_);
    // strtod needs a NUL-terminated text, hence the copy. Unlike from_chars, it returns infinity
    // on overflow, which separates overflow from underflow here.
    d = std::strtod(copy.c_str(), nullptr);
    if (std::isinf(d)) return fail("number out of range");
  } else if (ec != std::errc() || ptr != p_) {
    return fail("invalid number");
  }
  out = Value(d);
  return true;
}

}  // namespace json
