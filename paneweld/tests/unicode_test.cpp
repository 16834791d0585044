// Repairing peer text to UTF-8 and trimming Unicode whitespace.
#include <gtest/gtest.h>

#include <string>

#include "unicode.h"

namespace paneweld {
namespace {

TEST(Utf8Lossy, ReplacesEachMaximalInvalidSubpart) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
      {"a\xFF"
       "b",
       "a" + fffd + "b"},
      {"\xC3", fffd},  // truncated at the end
      {"\xE2\x82"
       "x",
       fffd + "x"},  // truncated three-byte sequence: one U+FFFD
      {"\xF0\x9F\x98", fffd},
      {"\xC0\xAF", fffd + fffd},                        // overlong lead and a lone continuation
      {"\xED\xA0\x80", fffd + fffd + fffd},             // surrogate
      {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},  // above U+10FFFF
      {"\x80\x80", fffd + fffd},
  };
  for (const Case& c : cases) EXPECT_EQ(utf8_lossy(c.in), c.out) << c.in;
}

TEST(TrimWhitespace, UnicodeWhiteSpaceOnBothEnds) {
  EXPECT_EQ(trim_whitespace(""), "");
  EXPECT_EQ(trim_whitespace(" \t\r\n\v\f"), "");
  EXPECT_EQ(trim_whitespace("  a b  "), "a b");
  EXPECT_EQ(trim_whitespace("\xC2\xA0x\xE3\x80\x80"), "x");      // U+00A0, U+3000
  EXPECT_EQ(trim_whitespace("\xE2\x80\xA8x\xE2\x80\x89"), "x");  // U+2028, U+2009
  EXPECT_EQ(trim_whitespace("\xE2\x80\x8Bx"), "\xE2\x80\x8Bx");  // U+200B is not White_Space
  EXPECT_EQ(trim_whitespace("\xC3\xA9"), "\xC3\xA9");
  EXPECT_TRUE(is_blank("\xC2\x85 "));
  EXPECT_FALSE(is_blank(" . "));
}

}  // namespace
}  // namespace paneweld
