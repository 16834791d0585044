/*
 * Checks the reader by parsing each text and re-encoding it with the compact writer. An expected
 * output therefore shows both what the reader accepts and how the writer prints the result. Error
 * cases compare the full message, including line and column. The file also drives the step-by-step
 * `Reader` used for record decoding and tests the UTF-8 helpers on their own.
 */
#include "json/reader.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "json/utf8.h"
#include "json/writer.h"

namespace {

// The compact re-encoding of a text, or its error text.
std::string reread(std::string_view text) {
  json::Value v;
  json::ReadError error;
  if (!json::read(text, v, error)) return "error: " + error.text();
  return json::to_string(v);
}

std::string nested(int depth, std::string_view open = "[", std::string_view close = "]") {
  std::string s;
  for (int i = 0; i < depth; ++i) s += open;
  for (int i = 0; i < depth; ++i) s += close;
  return s;
}

// The output reveals what reading keeps and drops. Keys come back sorted and a repeated key keeps
// its last value. "-0" becomes integer 0, while "-0.0" stays a double. Integers past uint64, or
// below int64, fall back to doubles. Exponent forms such as "1E2" come back as doubles ("100.0").
// An underflow such as 1e-400 reads as 0.0, whereas 1e400 is an error.
TEST(JsonReader, Values) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {R"({"b":1,"a":[true,false,null]})", R"({"a":[true,false,null],"b":1})"},
      {" \t\r\n 1.50 \n", "1.5"},
      {R"({"x":1,"x":2})", R"({"x":2})"},
      {R"({})", R"({})"},
      {R"([ ])", R"([])"},
      {R"("\u00e9\u00E9")", "\"\xc3\xa9\xc3\xa9\""},
      {R"("\ud83d\ude00")", "\"\xf0\x9f\x98\x80\""},
      {R"("a\/b\"\\\b\f\n\r\t")", R"("a/b\"\\\b\f\n\r\t")"},
      {R"("\u0000\u001f")", R"("\u0000\u001f")"},
      {"\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\x7f\"",
       "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\x7f\""},
      {"0", "0"},
      {"-0", "0"},
      {"-0.0", "-0.0"},
      {"1E2", "100.0"},
      {"1e-7", "1e-7"},
      {"2.5e+3", "2500.0"},
      {"123456789", "123456789"},
      {"9223372036854775807", "9223372036854775807"},
      {"18446744073709551615", "18446744073709551615"},
      {"18446744073709551616", "1.8446744073709552e+19"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"-9223372036854775809", "-9.223372036854776e+18"},
      {"1e-400", "0.0"},
      {"0.1", "0.1"},
      {"true", "true"},
  };
  for (const Case& c : cases) EXPECT_EQ(reread(c.in), c.out) << c.in;
}

TEST(JsonReader, IntegersKeepTheirExactValue) {
  json::Value v;
  json::ReadError error;
  // The values must keep their integer kinds: 18446744073709551615 fits only as an unsigned
  // integer, not as a double.
  ASSERT_TRUE(json::read("[5,-5,18446744073709551615]", v, error));
  const json::Array& a = v.as_array();
  EXPECT_EQ(a[0], json::Value(5));
  EXPECT_EQ(a[1], json::Value(-5));
  EXPECT_EQ(a[2], json::Value(uint64_t{18446744073709551615u}));
}

// Positions: line from 1; column of the last byte taken, the offending byte included.
TEST(JsonReader, Errors) {
  struct Case {
    std::string_view in, text;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {" \n\t\r ", "EOF while parsing a value at line 2 column 3"},
      {"@", "expected value at line 1 column 1"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"[1]\n  x", "trailing characters at line 2 column 3"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"[1,", "EOF while parsing a list at line 1 column 3"},
      {R"({"a" 1})", "expected `:` at line 1 column 6"},
      {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
      {R"({"a":1,})", "trailing comma at line 1 column 8"},
      {R"({1:2})", "key must be a string at line 1 column 2"},
      {R"({"a":1)", "EOF while parsing an object at line 1 column 6"},
      {R"({"a":)", "EOF while parsing a value at line 1 column 5"},
      {R"("abc)", "EOF while parsing a string at line 1 column 4"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"trux", "expected ident at line 1 column 4"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"01", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1e+", "EOF while parsing a value at line 1 column 3"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-a", "invalid number at line 1 column 2"},
      {"+1", "expected value at line 1 column 1"},
      {"1e400", "number out of range at line 1 column 5"},
      {"-1e400", "number out of range at line 1 column 6"},
      {"\"a\x01\"", "control character found while parsing a string at line 1 column 3"},
      {"\"a\tb\"", "control character found while parsing a string at line 1 column 3"},
      {R"("\q")", "invalid escape at line 1 column 3"},
      {R"("\u12g4")", "invalid escape at line 1 column 6"},
      {R"("\u12)", "EOF while parsing a string at line 1 column 5"},
      {R"("\udc00")", "invalid unicode code point at line 1 column 7"},
      {R"("\ud800x")", "invalid unicode code point at line 1 column 8"},
      {R"("\ud800\u0041")", "invalid unicode code point at line 1 column 13"},
      {"\"\xff\"", "invalid UTF-8 in string at line 1 column 2"},
      {"\"ab\xc3\x28\"", "invalid UTF-8 in string at line 1 column 4"},
      {"\"\xed\xa0\x80\"", "invalid UTF-8 in string at line 1 column 2"},
      {"\"\xc0\xaf\"", "invalid UTF-8 in string at line 1 column 2"},
      {"\"\xf4\x90\x80\x80\"", "invalid UTF-8 in string at line 1 column 2"},
      {"\"\xe2\x82\"", "invalid UTF-8 in string at line 1 column 2"},
      {"\"\xc3", "invalid UTF-8 in string at line 1 column 2"},
  };
  for (const Case& c : cases) EXPECT_EQ(reread(c.in), "error: " + std::string(c.text)) << c.in;
}

TEST(JsonReader, DepthLimitCountsTheOutermostLevel) {
  // 128 nested levels pass, and the 129th '[' fails at column 129.
  EXPECT_EQ(reread(nested(128)), nested(128));
  EXPECT_EQ(reread(nested(129)), "error: recursion limit exceeded at line 1 column 129");
  std::string objects;
  // Each `{"a":` is 5 bytes, so 128 levels fill columns 1 to 640, and the 129th '{' sits at column
  // 641.
  for (int i = 0; i < 128; ++i) objects += R"({"a":)";
  EXPECT_EQ(reread(objects + "1" + std::string(128, '}')), objects + "1" + std::string(128, '}'));
  EXPECT_EQ(reread(objects + R"({"a":1})" + std::string(129, '}')),
            "error: recursion limit exceeded at line 1 column 641");
  // Far deeper input fails at the limit without walking further.
  EXPECT_EQ(reread(std::string(1'000'000, '[')),
            "error: recursion limit exceeded at line 1 column 129");
}

TEST(JsonReader, LongStringsSurviveWhole) {
  // Long enough for the 16- and 64-byte scans, with the specials at every offset.
  for (size_t at = 0; at < 400; ++at) {
    std::string body(400, 'x');
    body[at] = '\x01';
    std::string text = "\"" + body + "\"";
    EXPECT_EQ(reread(text),
              "error: control character found while parsing a string at line 1 column " +
                  std::to_string(at + 2));
    body[at] = '"';
    // The writer escapes a quote as \", so the escaped text is expected back byte for byte.
    std::string escaped = R"(")" + body.substr(0, at) + R"(\")" + body.substr(at + 1) + R"(")";
    EXPECT_EQ(reread(escaped), escaped);
  }
  // A 1 MiB body puts the two-byte é far inside the 64-byte steps, where the reader must stop for
  // non-ASCII to check UTF-8.
  std::string big(1 << 20, 'a');
  big[12345] = '\xc3';
  big[12346] = '\xa9';
  EXPECT_EQ(reread("\"" + big + "\""), "\"" + big + "\"");
}

// Both sides look at 16 or 64 bytes a step: a byte that needs care is found at every offset.
TEST(JsonReader, StringsRoundTripWithSpecialsAtEveryOffset) {
  // "\x7f" and é are included because they must not be escaped, even though both sides stop or
  // look at such bytes.
  for (std::string_view special : {"\"", "\\", "\x01", "\x1f", "\x7f", "\xc3\xa9", "\n"}) {
    for (size_t at = 0; at < 400; ++at) {
      std::string s(400, 'x');
      s.replace(at, 1, special);
      std::string written;
      json::write_string(written, s);
      EXPECT_EQ(json::written_string_size(s), written.size()) << at;
      json::Value back;
      json::ReadError error;
      ASSERT_TRUE(json::read(written, back, error)) << error.text();
      EXPECT_EQ(back, json::Value(s)) << at;
      // Only the quote, the backslash and control bytes are escaped.
      size_t escaped = static_cast<unsigned char>(special[0]) < 0x20 ? 6 : 2;
      if (special == "\n") escaped = 2;
      if (special == "\x7f" || special == "\xc3\xa9") escaped = special.size();
      EXPECT_EQ(written.size(), 2 + 399 + escaped) << at;
    }
  }
}

// Record decoding steps, as a record decoder uses them.
std::string invalid_type(std::string_view text) {
  json::Reader r(text);
  // `fail_invalid_type` returns false and records an error naming the value it found there.
  EXPECT_FALSE(r.fail_invalid_type("struct Thing"));
  return r.error().text();
}

TEST(JsonRecordReader, NamesTheValueOfTheWrongKind) {
  struct Case {
    std::string_view in, text;
  } cases[] = {
      {"null", "invalid type: null, expected struct Thing at line 1 column 4"},
      {"true", "invalid type: boolean `true`, expected struct Thing at line 1 column 4"},
      {" false", "invalid type: boolean `false`, expected struct Thing at line 1 column 6"},
      {"5", "invalid type: integer `5`, expected struct Thing at line 1 column 1"},
      {"-5", "invalid type: integer `-5`, expected struct Thing at line 1 column 2"},
      {"1.5", "invalid type: floating point `1.5`, expected struct Thing at line 1 column 3"},
      {"1e3", "invalid type: floating point `1000.0`, expected struct Thing at line 1 column 3"},
      {R"("a\"b")", R"(invalid type: string "a\"b", expected struct Thing at line 1 column 6)"},
      {"[1,2]", "invalid type: sequence, expected struct Thing at line 1 column 1"},
      {"{}", "invalid type: map, expected struct Thing at line 1 column 1"},
      {"nulL", "expected ident at line 1 column 4"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const Case& c : cases) EXPECT_EQ(invalid_type(c.in), c.text) << c.in;
}

TEST(JsonRecordReader, WalksMembersAndElements) {
  // `next_key` and `next_element` set `end` when the container closes. `finish` succeeds here with
  // only whitespace left after the object.
  json::Reader r(R"( {"k" : [1, "s"], "z":{}} )");
  ASSERT_EQ(r.peek(), json::Reader::Kind::Object);
  ASSERT_TRUE(r.begin_object());
  std::string key;
  bool end = false;
  ASSERT_TRUE(r.next_key(key, end));
  EXPECT_FALSE(end);
  EXPECT_EQ(key, "k");
  ASSERT_TRUE(r.begin_array());
  json::Value v;
  ASSERT_TRUE(r.next_element(end));
  ASSERT_TRUE(r.read_value(v));
  EXPECT_EQ(v, json::Value(1));
  ASSERT_TRUE(r.next_element(end));
  std::string s;
  ASSERT_TRUE(r.read_string(s));
  EXPECT_EQ(s, "s");
  ASSERT_TRUE(r.next_element(end));
  EXPECT_TRUE(end);
  ASSERT_TRUE(r.next_key(key, end));
  EXPECT_EQ(key, "z");
  ASSERT_TRUE(r.read_value(v));
  ASSERT_TRUE(r.next_key(key, end));
  EXPECT_TRUE(end);
  EXPECT_TRUE(r.finish());
}

TEST(JsonRecordReader, FieldErrorsPointAtTheirPlace) {
  json::Reader missing(R"({"a":1})");
  std::string key;
  bool end = false;
  ASSERT_TRUE(missing.begin_object());
  ASSERT_TRUE(missing.next_key(key, end));
  json::Value v;
  ASSERT_TRUE(missing.read_value(v));
  ASSERT_TRUE(missing.next_key(key, end));
  ASSERT_TRUE(end);
  missing.fail_missing_field("type");
  // The missing field is reported at the closing brace, column 7, where the object ended.
  EXPECT_EQ(missing.error().text(), "missing field `type` at line 1 column 7");

  json::Reader duplicate(R"({"t":1,"t":2})");
  ASSERT_TRUE(duplicate.begin_object());
  ASSERT_TRUE(duplicate.next_key(key, end));
  ASSERT_TRUE(duplicate.read_value(v));
  ASSERT_TRUE(duplicate.next_key(key, end));
  duplicate.fail_duplicate_field("t");
  // Column 11 is the colon after the second key, so `next_key` also takes the ':'. In the next
  // case, `{"t":5}` thus fails on the 5 at column 6.
  EXPECT_EQ(duplicate.error().text(), "duplicate field `t` at line 1 column 11");

  json::Reader string(R"({"t":5})");
  ASSERT_TRUE(string.begin_object());
  ASSERT_TRUE(string.next_key(key, end));
  EXPECT_FALSE(string.read_string(key));
  EXPECT_EQ(string.error().text(),
            "invalid type: integer `5`, expected a string at line 1 column 6");
}

TEST(Utf8, WellFormedness) {
  EXPECT_TRUE(json::valid_utf8(""));
  EXPECT_TRUE(json::valid_utf8("bob \xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf"));
  // The bad inputs, in order, are: a lone continuation byte, a lead byte cut short, overlong
  // forms, a surrogate, a value above U+10FFFF, and lead bytes that can never start a sequence.
  for (std::string_view bad : {"\x80", "\xc3", "\xc1\xbf", "\xe0\x9f\xbf", "\xed\xa0\x80",
                               "\xf0\x8f\xbf\xbf", "\xf4\x90\x80\x80", "\xf5\x80\x80\x80", "\xff"})
    EXPECT_FALSE(json::valid_utf8(bad)) << bad;
}

// Unicode's own example of maximal subparts (chapter 3, table 3-8), walked as a repair walks
// it: one step per well-formed sequence or ill-formed stretch.
TEST(Utf8, StepsThroughSequencesAndIllFormedStretches) {
  // Trace of the walk: F1 80 80 lacks its fourth byte, giving a stretch of 3. E1 80 is followed by
  // C2, giving 2. C2 is followed by 'b', giving 1. Each stray 80 or BF is 1. F0 9F 98 ends the
  // text, giving 3.
  const std::string text = "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64\xF0\x9F\x98";
  const char* p = text.data();
  const char* end = p + text.size();
  std::vector<std::pair<size_t, char32_t>> steps;  // length, and the code point or 0 if invalid
  while (p < end) {
    size_t n = json::utf8_sequence(p, end);
    if (n == 0) {
      // `utf8_invalid_length` is at least 1, so the walk always advances.
      n = json::utf8_invalid_length(p, end);
      steps.emplace_back(n, 0);
    } else {
      steps.emplace_back(n, json::utf8_code_point(p, n));
    }
    p += n;
  }
  const std::vector<std::pair<size_t, char32_t>> expected = {
      {1, U'a'}, {3, 0}, {2, 0}, {1, 0},    {1, U'b'}, {1, 0},
      {1, U'c'}, {1, 0}, {1, 0}, {1, U'd'}, {3, 0}};  // the last: a four-byte sequence cut short
  EXPECT_EQ(steps, expected);

  for (std::string_view s : {"\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\xf4\x8f\xbf\xbf"}) {
    ASSERT_EQ(json::utf8_sequence(s.data(), s.data() + s.size()), s.size()) << s;
  }
  EXPECT_EQ(json::utf8_code_point("\xc3\xa9", 2), U'\u00e9');
  EXPECT_EQ(json::utf8_code_point("\xe2\x82\xac", 3), U'\u20ac');
  EXPECT_EQ(json::utf8_code_point("\xf4\x8f\xbf\xbf", 4), U'\U0010ffff');
}

}  // namespace
