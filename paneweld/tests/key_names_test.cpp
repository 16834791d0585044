#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "input/keymap.h"

namespace paneweld {
namespace {

std::string error_of(const auto& result) {
  return result ? std::string("<no error>") : result.error().join();
}

TEST(NormalizeKeyToken, TrimsUnicodeSpaceFoldsAsciiAndDropsUnderscores) {
  EXPECT_EQ(normalize_key_token(" Page_Up\t"), "pageup");
  EXPECT_EQ(normalize_key_token("\u3000C_T_R_L\u00a0"), "ctrl");
  EXPECT_EQ(normalize_key_token("\u2028\u205f\u1680shift\u0085\u202f\u2000\u200a"), "shift");
  EXPECT_EQ(normalize_key_token("page up"), "page up");
  // Only ASCII letters fold.
  EXPECT_EQ(normalize_key_token("ÉCLAIR"), "Éclair");
  // U+200B ZERO WIDTH SPACE is not White_Space.
  EXPECT_EQ(normalize_key_token("\u200bctrl"), "\u200bctrl");
  EXPECT_EQ(strip_underscores("_a__b_"), "ab");
}

TEST(ModifierWords, EightWordsAndNothingElse) {
  struct Case {
    const char* token;
    const char* keysym_name;  // nullptr: not a modifier
  };
  const Case cases[] = {
      {"ctrl", "Control_L"},    {"Ctrl", "Control_L"},
      {"CONTROL", "Control_L"}, {" c_t_r_l ", "Control_L"},
      {"shift", "Shift_L"},     {"alt", "Alt_L"},
      {"super", "Super_L"},     {"meta", "Super_L"},
      {"cmd", "Super_L"},       {"Command", "Super_L"},
      {"Control_L", nullptr},   {"Shift_R", nullptr},
      {"Super_L", nullptr},     {"Meta_L", nullptr},
      {"option", nullptr},      {"", nullptr},
      {"c trl", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.token);
    EXPECT_EQ(is_modifier(c.token), c.keysym_name != nullptr);
    auto name = modifier_keysym_name(c.token);
    if (c.keysym_name) {
      ASSERT_TRUE(name);
      EXPECT_EQ(*name, c.keysym_name);
    } else {
      EXPECT_FALSE(name);
    }
  }
}

TEST(KeysymForKeyName, ResolvesModifiersAliasesNamesAndCharacters) {
  struct Case {
    const char* name;
    Keysym keysym;
  };
  const Case cases[] = {
      {"F5", 0xffc2},      {"F1", 0xffbe},       {"F24", 0xffd5},       {"Escape", 0xff1b},
      {"escape", 0xff1b},  {"ESC", 0xff1b},      {"Esc_", 0xff1b},      {"a", 0x61},
      {"A", 0x41},         {"Meta_L", 0xffe7},   {"meta", 0xffeb},      {"cmd", 0xffeb},
      {"command", 0xffeb}, {"super", 0xffeb},    {"Page_Up", 0xff55},   {"page_up", 0xff55},
      {"PAGEUP", 0xff55},  {"pageup", 0xff55},   {"PAGE_DOWN", 0xff56}, {"Caps_Lock", 0xffe5},
      {"Ctrl", 0xffe3},    {"CONTROL", 0xffe3},  {" c_t_r_l ", 0xffe3}, {"Control_L", 0xffe3},
      {"Prior", 0xff55},   {"enter", 0xff0d},    {"RETURN", 0xff0d},    {"backspace", 0xff08},
      {"delete", 0xffff},  {"tab", 0xff09},      {"space", 0x20},       {"Up", 0xff52},
      {"down", 0xff54},    {"LEFT", 0xff51},     {"right", 0xff53},     {"home", 0xff50},
      {"end", 0xff57},     {"Insert", 0xff63},   {"Menu", 0xff67},      {"Print", 0xff61},
      {"Pause", 0xff13},   {"Num_Lock", 0xff7f}, {"Super_R", 0xffec},   {" Tab ", 0xff09},
      {"+", 0x2b},         {"é", 0xe9},          {"€", 0x20ac},         {"中", 0x01004e2d},
      {" x ", 0x78},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto keysym = keysym_for_key_name(c.name);
    ASSERT_TRUE(keysym) << keysym.error().join();
    EXPECT_EQ(*keysym, c.keysym);
  }
}

TEST(KeysymForKeyName, UnresolvedNamesNameWhatWasPassedAndWhatItResolvedTo) {
  struct Case {
    const char* name;
    const char* message;
  };
  const Case cases[] = {
      {"f5", "unsupported key name `f5` (resolved keysym name `f5`)"},
      {"prior", "unsupported key name `prior` (resolved keysym name `prior`)"},
      {"Page Up", "unsupported key name `Page Up` (resolved keysym name `Page Up`)"},
      {" ", "unsupported key name ` ` (resolved keysym name ``)"},
      {"", "unsupported key name `` (resolved keysym name ``)"},
      {" foo ", "unsupported key name ` foo ` (resolved keysym name `foo`)"},
      {"F25", "unsupported key name `F25` (resolved keysym name `F25`)"},
      {"F05", "unsupported key name `F05` (resolved keysym name `F05`)"},
      {"ab", "unsupported key name `ab` (resolved keysym name `ab`)"},
      {"\t", "unsupported key name `\t` (resolved keysym name ``)"},
      {"\xff", "unsupported key name `\xff` (resolved keysym name `\xff`)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of(keysym_for_key_name(c.name)), c.message);
  }
  EXPECT_EQ(error_of(keysym_for_key_name(std::string("\0", 1))), "cannot type NUL");
}

TEST(KeysymForChar, FollowsTheRulesInOrder) {
  struct Case {
    char32_t c;
    Keysym keysym;
  };
  const Case cases[] = {
      {U'\t', 0xff09},
      {U'\n', 0xff0d},
      {U'\r', 0xff0d},
      {U' ', 0x20},
      {U'~', 0x7e},
      {U'.', 0x2e},
      {U'<', 0x3c},
      {U'>', 0x3e},
      {U'_', 0x5f},
      {0xaf, 0xaf},
      {0xa0, 0xa0},
      {0xff, 0xff},
      {0x08, 0xff08},
      {0x0b, 0xff0b},
      {0x1b, 0xff1b},
      {0x7f, 0xffff},
      {0xfdd0, 0x0100fdd0},
      {0xfdef, 0x0100fdef},
      {0xfffe, 0x0100fffe},
      {0x1fffe, 0x0101fffe},
      {0x10ffff, 0x0110ffff},
      {0x2227, 0x08de},
      {0x2228, 0x08df},
      {0x2229, 0x08dc},
      {0x222a, 0x08dd},
      {0x2282, 0x01002282},
      {0x2283, 0x01002283},
      {0x2500, 0x08a3},
      {0x2502, 0x08a6},
      {0x250c, 0x08a2},
      {0x25cb, 0x0ace},
      {0x0104, 0x01a1},
      {0x20ac, 0x20ac},
      {0x4e2d, 0x01004e2d},
      {0x1f600, 0x0101f600},
      {0x85, 0x01000085},
      {0x01, 0x01000001},
      {0x0c, 0x0100000c},
      {0x9f, 0x0100009f},
      {0x0178, 0x13be},
      // Keysyms that Compose sequences use: Greek_accentdieresis starts one, Greek_iota and
      // includedin (U+2282) take part in some. Their Unicode keysyms stand alone.
      {0x0385, 0x01000385},
      {0x03b9, 0x010003b9},
      {0x03b1, 0x010003b1},
      {0x0391, 0x01000391},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<uint32_t>(c.c));
    auto keysym = keysym_for_char(c.c);
    ASSERT_TRUE(keysym) << keysym.error().join();
    EXPECT_EQ(*keysym, c.keysym);
  }
  EXPECT_EQ(error_of(keysym_for_char(0)), "cannot type NUL");
}

TEST(KeySpecParts, SplitTrimAndDropEmptyPieces) {
  using Parts = std::vector<std::string>;
  EXPECT_EQ(key_spec_part_strings(" Ctrl + C "), (Parts{"Ctrl", "C"}));
  EXPECT_EQ(key_spec_part_strings("ctrl++a"), (Parts{"ctrl", "a"}));
  EXPECT_EQ(key_spec_part_strings("+"), Parts{});
  EXPECT_EQ(key_spec_part_strings(""), Parts{});
  EXPECT_EQ(key_spec_part_strings("\u3000a\u00a0+b"), (Parts{"a", "b"}));
  EXPECT_EQ(key_spec_parts("x+Page Up").back(), "Page Up");
}

TEST(ParseKeySpec, BaseIsTheLastNonModifier) {
  struct Case {
    const char* spec;
    std::vector<std::string> modifiers;
    std::string key;
  };
  const Case cases[] = {
      {"ctrl+shift+t", {"ctrl", "shift"}, "t"},
      {" Ctrl + T ", {"Ctrl"}, "T"},
      {"ctrl+alt", {"ctrl"}, "alt"},
      {"shift", {}, "shift"},
      {"ctrl+a+shift", {"ctrl", "shift"}, "a"},
      {"ctrl++", {}, "ctrl"},
      {"super+Super_L", {"super"}, "Super_L"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.spec);
    auto spec = parse_key_spec(c.spec);
    ASSERT_TRUE(spec) << spec.error().join();
    EXPECT_EQ(spec->modifiers, c.modifiers);
    EXPECT_EQ(spec->key, c.key);
  }
}

TEST(ParseKeySpec, Errors) {
  EXPECT_EQ(error_of(parse_key_spec("")), "key spec is empty");
  EXPECT_EQ(error_of(parse_key_spec("+")), "key spec is empty");
  EXPECT_EQ(error_of(parse_key_spec(" + + ")), "key spec is empty");
  EXPECT_EQ(error_of(parse_key_spec("a+b")),
            "unexpected non-modifier token `a` before base key in `a+b`");
  EXPECT_EQ(error_of(parse_key_spec("Super_L+a")),
            "unexpected non-modifier token `Super_L` before base key in `Super_L+a`");
  EXPECT_EQ(error_of(parse_key_spec(" x + ctrl + y ")),
            "unexpected non-modifier token `x` before base key in ` x + ctrl + y `");
}

TEST(Utf8Scalars, DecodesAndRejectsIllFormedText) {
  EXPECT_EQ(utf8_scalars("a\u00e9\u20ac\U0001f600"), std::u32string(U"a\u00e9\u20ac\U0001f600"));
  EXPECT_EQ(utf8_scalars(""), std::u32string());
  for (const char* bad :
       {"\xc3", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\x80", "a\xe2\x82"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(utf8_scalars(bad));
  }
}

}  // namespace
}  // namespace paneweld
