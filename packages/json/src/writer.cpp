/*
 * Turns a value tree into compact JSON appended to a std::string, and computes in advance exactly
 * how many bytes that text will take. Strings are copied in whole runs found by the shared run
 * search, and only the quote, the backslash and control bytes are escaped; bytes 0x7f and above
 * pass through unchanged. Doubles come from the shortest scientific `to_chars` text, which is then
 * laid out in fixed or exponent form. `written_size` follows `write_value` case by case, so any
 * change to an escape or a number format must be made in both.
 */
#include "json/writer.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "scan.h"

namespace json {

namespace {

void write_escape(std::string& out, unsigned char c) {
  switch (c) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\r':
      out += "\\r";
      return;
    default: {
      static constexpr char kHex[] = "0123456789abcdef";
      char buf[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
      out.append(buf, 6);
    }
  }
}

// The first byte at or after `p` that needs an escape: '"', '\\' or a control byte.
const char* scan_plain(const char* p, const char* end) {
  return scan::find_run_end<scan::Stop::Special>(p, end);
}

// The size of the escape write_escape gives `c`.
size_t escape_size(unsigned char c) {
  switch (c) {
    case '"':
    case '\\':
    case '\b':
    case '\t':
    case '\n':
    case '\f':
    case '\r':
      return 2;
    default:
      return 6;
  }
}

}  // namespace

void write_string(std::string& out, std::string_view s) {
  // This reserves room for the quotes and the unescaped bytes only, so each escape can still grow
  // the buffer.
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  const char* p = s.data();
  const char* end = p + s.size();
  // Copy clean runs in one piece: long strings rarely need any escape.
  while (p < end) {
    const char* run = p;
    p = scan_plain(p, end);
    out.append(run, p - run);
    // `p < end` means the scan stopped on a byte that needs escaping, and `p++` steps past it. An
    // empty `s` skips the loop and yields the two quotes.
    if (p < end) write_escape(out, static_cast<unsigned char>(*p++));
  }
  out += '"';
}

void write_int(std::string& out, int64_t v) {
  // 24 bytes are enough, because the widest results, INT64_MIN and UINT64_MAX, are 20 characters
  // each.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr - buf);
}

void write_uint(std::string& out, uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr - buf);
}

void write_double(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  if (v == 0) {
    // Zero is handled here so that its sign is kept and it matches the ".0" form of other whole
    // numbers.
    out += std::signbit(v) ? "-0.0" : "0.0";
    return;
  }
  // Shortest round-trip digits in scientific form: "-d.ddde+XX".
  char sci[40];
  auto r = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  std::string_view text(sci, r.ptr - sci);
  bool negative = text.front() == '-';
  if (negative) text.remove_prefix(1);
  size_t e_pos = text.find('e');
  std::string_view mantissa = text.substr(0, e_pos);
  int exponent = 0;
  // `from_chars` rejects a leading '+', so it is skipped; a '-' is parsed. For 1440.0 the text
  // "1.44e+03" gives mantissa "1.44" and exponent 3.
  std::from_chars(text.data() + e_pos + 1 + (text[e_pos + 1] == '+'), text.data() + text.size(),
                  exponent);
  char digits[24];
  size_t n = 0;
  for (char c : mantissa)
    if (c != '.') digits[n++] = c;

  if (negative) out += '-';
  // Fixed notation covers exponents -5 to 15. For example, 1e16 gives "1e+16" and 1e-6 gives
  // "1e-6", with no leading zeros in the exponent.
  if (exponent < -5 || exponent > 15) {
    out += digits[0];
    if (n > 1) {
      out += '.';
      out.append(digits + 1, n - 1);
    }
    out += 'e';
    out += exponent < 0 ? '-' : '+';
    write_int(out, exponent < 0 ? -exponent : exponent);
    return;
  }
  if (exponent < 0) {
    // An exponent of -5 means four zeros after the point: for 0.00001 the output is "0." followed
    // by "0000" and then "1".
    out += "0.";
    out.append(static_cast<size_t>(-exponent - 1), '0');
    out.append(digits, n);
    return;
  }
  size_t int_digits = static_cast<size_t>(exponent) + 1;
  // For 1440.0 the digits are "144" (n=3) and int_digits is 4, so one '0' pads the integer part
  // before ".0". For 123456.789, six integer digits are followed by "." and "789".
  if (n <= int_digits) {
    out.append(digits, n);
    out.append(int_digits - n, '0');
    out += ".0";
  } else {
    out.append(digits, int_digits);
    out += '.';
    out.append(digits + int_digits, n - int_digits);
  }
}

void write_value(std::string& out, const Value& v) {
  struct Visitor {
    std::string& out;
    void operator()(std::nullptr_t) { out += "null"; }
    void operator()(bool b) { out += b ? "true" : "false"; }
    void operator()(int64_t i) { write_int(out, i); }
    void operator()(uint64_t u) { write_uint(out, u); }
    void operator()(double d) { write_double(out, d); }
    void operator()(const std::string& s) { write_string(out, s); }
    void operator()(const Array& a) {
      out += '[';
      bool first = true;
      for (const Value& e : a) {
        if (!first) out += ',';
        first = false;
        write_value(out, e);
      }
      out += ']';
    }
    void operator()(const Object& o) {
      out += '{';
      bool first = true;
      // Members come out in the Object's own iteration order, with no spaces.
      for (const auto& [k, e] : o) {
        if (!first) out += ',';
        first = false;
        write_string(out, k);
        out += ':';
        write_value(out, e);
      }
      out += '}';
    }
  };
  std::visit(Visitor{out}, v.data());
}

size_t written_string_size(std::string_view s) {
  size_t size = s.size() + 2;
  const char* p = s.data();
  const char* end = p + s.size();
  while ((p = scan_plain(p, end)) < end) size += escape_size(static_cast<unsigned char>(*p++)) - 1;
  return size;
}

size_t written_size(const Value& v) {
  struct Visitor {
    size_t operator()(std::nullptr_t) { return 4; }
    size_t operator()(bool b) { return b ? 4 : 5; }
    size_t operator()(int64_t i) {
      char buf[24];
      return static_cast<size_t>(std::to_chars(buf, buf + sizeof buf, i).ptr - buf);
    }
    size_t operator()(uint64_t u) {
      char buf[24];
      return static_cast<size_t>(std::to_chars(buf, buf + sizeof buf, u).ptr - buf);
    }
    size_t operator()(double d) {
      std::string text;
      // Doubles are sized by formatting them, so this always agrees with `write_double`.
      write_double(text, d);
      return text.size();
    }
    size_t operator()(const std::string& s) { return written_string_size(s); }
    size_t operator()(const Array& a) {
      // Two brackets plus one comma between each pair of elements; an empty array has no commas.
      size_t size = 2 + (a.empty() ? 0 : a.size() - 1);
      for (const Value& e : a) size += written_size(e);
      return size;
    }
    size_t operator()(const Object& o) {
      size_t size = 2 + (o.empty() ? 0 : o.size() - 1);
      // Each member adds its quoted key, one colon and its value.
      for (const auto& [k, e] : o) size += written_string_size(k) + 1 + written_size(e);
      return size;
    }
  };
  return std::visit(Visitor{}, v.data());
}

}  // namespace json
