/*
 * Checks the writer's text directly: the fixed or exponent form of doubles, escaping only where it
 * is needed, byte-wise key order, and integer extremes. A final test checks that `written_size`
 * matches the bytes actually appended for every kind of value.
 */
#include "json/writer.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace {

std::string dbl(double d) {
  std::string out;
  json::write_double(out, d);
  return out;
}

std::string str(std::string_view s) {
  std::string out;
  json::write_string(out, s);
  return out;
}

// Fixed form is used from 1e-5 up to below 1e16, always with a fractional part, and exponent form
// outside that range. Every non-finite value becomes null.
TEST(JsonWriter, Doubles) {
  struct Case {
    double in;
    const char* out;
  } cases[] = {
      {1.0, "1.0"},
      {2.0, "2.0"},
      {1.25, "1.25"},
      {0.5, "0.5"},
      {1.5, "1.5"},
      {1440.0, "1440.0"},
      {1.0 / 3 * 4, "1.3333333333333333"},
      {0.00001, "0.00001"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},
      {1.5e16, "1.5e+16"},
      {1e-6, "1e-6"},
      {2.5e-7, "2.5e-7"},
      {123456.789, "123456.789"},
      {-2.5, "-2.5"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {100.0, "100.0"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
      {NAN, "null"},
      {INFINITY, "null"},
      {-INFINITY, "null"},
  };
  for (const Case& c : cases) EXPECT_EQ(dbl(c.in), c.out) << c.in;
}

TEST(JsonWriter, StringsEscapeMinimally) {
  EXPECT_EQ(str("a\"b\\c"), R"("a\"b\\c")");
  EXPECT_EQ(str("\b\t\n\f\r"), R"("\b\t\n\f\r")");
  // The explicit length of 3 keeps the trailing NUL byte, which a plain literal would drop.
  EXPECT_EQ(str(std::string_view("\x01\x1f\x00", 3)), R"("\u0001\u001f\u0000")");
  EXPECT_EQ(str("/\x7f\xc3\xa9"), "\"/\x7f\xc3\xa9\"");
}

TEST(JsonWriter, ObjectsSortKeysBytewise) {
  json::Object o;
  o["ok"] = true;
  o["ended"] = true;
  o["Z"] = nullptr;
  o["\xc3\xa9"] = 1;
  // The order is by raw bytes, so 'Z' (0x5a) comes before lowercase letters, and é's lead byte
  // 0xc3 sorts last.
  EXPECT_EQ(json::to_string(o), "{\"Z\":null,\"ended\":true,\"ok\":true,\"\xc3\xa9\":1}");
}

TEST(JsonWriter, Integers) {
  json::Array a{json::Value(std::numeric_limits<int64_t>::min()),
                json::Value(std::numeric_limits<uint64_t>::max()), json::Value(0)};
  EXPECT_EQ(json::to_string(a), "[-9223372036854775808,18446744073709551615,0]");
}

// The size is what the writer then appends, for every kind of value and escape.
TEST(JsonWriter, WrittenSizeIsWhatIsWritten) {
  json::Object nested;
  nested["k\n"] = json::Array{1.5, json::Value(-7), json::Object{}, json::Array{}};
  nested["z"] = json::Object{{"a", nullptr}, {"b", false}, {"c", true}};
  // The cases cover every escape kind, a run longer than 64 bytes, doubles in both forms and NaN,
  // and nested empty containers.
  const json::Value cases[] = {
      nullptr,
      true,
      false,
      json::Value(0),
      json::Value(std::numeric_limits<int64_t>::min()),
      json::Value(std::numeric_limits<uint64_t>::max()),
      0.1 + 0.2,
      -0.0,
      1e-7,
      NAN,
      "",
      "plain text longer than sixteen bytes",
      "a\"b\\c\b\t\n\f\r/",
      std::string("\x01\x1f\x00 and \x7f\xc3\xa9", 11),
      std::string(100, '"') + std::string(33, '\x02'),
      json::Array{},
      json::Object{},
      json::Array{"x", json::Array{json::Value(1)}, nested},
      nested,
  };
  for (const json::Value& v : cases) {
    std::string written = json::to_string(v);
    EXPECT_EQ(json::written_size(v), written.size()) << written;
    // For strings, the string-only size must agree as well.
    if (v.is_string()) {
      EXPECT_EQ(json::written_string_size(v.as_string()), written.size()) << written;
    }
  }
}

}  // namespace
