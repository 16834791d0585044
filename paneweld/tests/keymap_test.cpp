#include <gtest/gtest.h>
#include <xkbcommon/xkbcommon-compose.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "input/keymap.h"
#include "input/keysym_tables.h"

namespace paneweld {
namespace {

TEST(BuildKeymap, OneKeyReadsExactly) {
  const Keysym a = 0x61;
  GeneratedKeymap keymap = build_keymap({&a, 1});
  EXPECT_EQ(keymap.keymap_text,
            "xkb_keymap {\n"
            "xkb_keycodes \"paneweld\" {\n"
            "  minimum = 9;\n"
            "  maximum = 14;\n"
            "  <K9> = 9;\n"
            "  <K10> = 10;\n"
            "  <K11> = 11;\n"
            "  <K12> = 12;\n"
            "  <K13> = 13;\n"
            "};\n"
            "xkb_types \"paneweld\" { include \"complete\" };\n"
            "xkb_compat \"paneweld\" { include \"complete\" };\n"
            "xkb_symbols \"paneweld\" {\n"
            "  key <K9> { [ Control_L ] };\n"
            "  key <K10> { [ Shift_L ] };\n"
            "  key <K11> { [ Alt_L ] };\n"
            "  key <K12> { [ Super_L ] };\n"
            "  key <K13> { [ a, a ] };\n"
            "  modifier_map Control { <K9> };\n"
            "  modifier_map Shift { <K10> };\n"
            "  modifier_map Mod1 { <K11> };\n"
            "  modifier_map Mod4 { <K12> };\n"
            "};\n"
            "};\n");
  ASSERT_EQ(keymap.keys.size(), 1u);
  EXPECT_EQ(keymap.keys[0].keycode, 5u);
  EXPECT_EQ(keymap.ctrl_keycode, 1u);
  EXPECT_EQ(keymap.shift_keycode, 2u);
  EXPECT_EQ(keymap.alt_keycode, 3u);
  EXPECT_EQ(keymap.super_keycode, 4u);
}

TEST(BuildKeymap, NoKeysHoldsOnlyTheFixedModifiers) {
  GeneratedKeymap keymap = build_keymap({});
  EXPECT_TRUE(keymap.keys.empty());
  const std::string& t = keymap.keymap_text;
  EXPECT_NE(
      t.find("  maximum = 13;\n  <K9> = 9;\n  <K10> = 10;\n  <K11> = 11;\n  <K12> = 12;\n};\n"),
      std::string::npos);
  EXPECT_NE(t.find("  key <K12> { [ Super_L ] };\n  modifier_map Control { <K9> };\n"),
            std::string::npos);
  EXPECT_EQ(t.find("<K13>"), std::string::npos);
}

TEST(BuildKeymap, RepeatedKeysymsGetKeysOfTheirOwn) {
  const Keysym keysyms[] = {0x61, 0x61};
  GeneratedKeymap keymap = build_keymap(keysyms);
  EXPECT_NE(keymap.keymap_text.find("  maximum = 15;\n"), std::string::npos);
  EXPECT_NE(keymap.keymap_text.find("  key <K13> { [ a, a ] };\n  key <K14> { [ a, a ] };\n"),
            std::string::npos);
  ASSERT_EQ(keymap.keys.size(), 2u);
  EXPECT_EQ(keymap.keys[0].keycode, 5u);
  EXPECT_EQ(keymap.keys[1].keycode, 6u);
}

TEST(BuildKeymap, TwoHundredKeys) {
  std::vector<Keysym> keysyms;
  for (Keysym k = 0x01000100; keysyms.size() < 200; ++k) keysyms.push_back(k);
  GeneratedKeymap keymap = build_keymap(keysyms);
  ASSERT_EQ(keymap.keys.size(), 200u);
  std::set<uint32_t> codes;
  uint32_t highest = 0;
  for (const KeyEntry& key : keymap.keys) {
    codes.insert(key.keycode);
    highest = std::max(highest, key.keycode);
    EXPECT_GE(key.keycode, 5u);
    EXPECT_LE(key.keycode, 246u);  // X11 clients still see every key, and the maximum
  }
  EXPECT_EQ(codes.size(), 200u);
  // Every keycode up to the highest is defined, and each key line names its own code.
  const std::string& t = keymap.keymap_text;
  const uint32_t max = highest + 8 + 1;
  EXPECT_NE(t.find("  maximum = " + std::to_string(max) + ";\n"), std::string::npos);
  for (uint32_t c = 9; c < max; ++c)
    EXPECT_NE(t.find("  <K" + std::to_string(c) + "> = " + std::to_string(c) + ";\n"),
              std::string::npos);
  EXPECT_EQ(t.find("<K" + std::to_string(max) + ">"), std::string::npos);
  for (size_t i = 0; i < keysyms.size(); ++i) {
    std::string name = keysym_symbol_name(keysyms[i]);
    EXPECT_NE(t.find("  key <K" + std::to_string(keymap.keys[i].keycode + 8) + "> { [ " + name +
                     ", " + name + " ] };\n"),
              std::string::npos);
  }
}

TEST(BuildKeymap, KeysAvoidCodesThatClientsTakeByPosition) {
  std::vector<Keysym> keysyms(260, 0x21);
  GeneratedKeymap keymap = build_keymap(keysyms);
  auto code = [&](size_t i) { return keymap.keys[i].keycode; };
  for (size_t i = 0; i < 9; ++i) EXPECT_EQ(code(i), 5 + i);
  // Backspace (14), left Ctrl (29), left Alt (56) and the function keys come last.
  EXPECT_EQ(code(9), 15u);
  for (size_t i = 0; i < PLAIN_KEY_COUNT; ++i) {
    for (uint32_t positional :
         {14, 29, 56, 59, 61, 68, 88, 102, 105, 111, 127, 133, 135, 173, 181, 195})
      EXPECT_NE(code(i), positional) << i;
  }
  // Keys up to the Compose key's place (127) keep their codes; the next takes 179.
  EXPECT_EQ(code(92), 126u);
  EXPECT_EQ(code(93), 179u);
  // Past the 242 codes from 5 to 246, keys go on above them.
  std::set<uint32_t> shared;
  for (size_t i = 0; i < 242; ++i) shared.insert(code(i));
  EXPECT_EQ(shared.size(), 242u);
  EXPECT_EQ(*shared.begin(), 5u);
  EXPECT_EQ(*shared.rbegin(), 246u);
  EXPECT_EQ(code(242), 247u);
  EXPECT_EQ(code(259), 264u);
}

TEST(KeymapRuns, TextsThatFitOneKeymapAreOneRun) {
  EXPECT_TRUE(split_into_keymap_runs({}).empty());
  const Keysym abba[] = {0x61, 0x62, 0x62, 0x61};
  auto runs = split_into_keymap_runs(abba);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].keysyms, (std::vector<Keysym>{0x61, 0x62}));
  EXPECT_EQ(runs[0].keys, (std::vector<size_t>{0, 1, 1, 0}));

  std::vector<Keysym> text;
  for (Keysym k = 0; k < PLAIN_KEY_COUNT; ++k) text.push_back(0x01004e00 + k);
  text.push_back(0x01004e00);
  runs = split_into_keymap_runs(text);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].keysyms.size(), PLAIN_KEY_COUNT);
  // The run's keymap is the one a single keymap of the text would be.
  EXPECT_EQ(build_keymap(runs[0].keysyms).keymap_text,
            build_keymap(std::vector<Keysym>(text.begin(), text.end() - 1)).keymap_text);
}

TEST(KeymapRuns, LongerTextsSplitIntoTheLongestRunsThatFit) {
  struct Case {
    const char* what;
    size_t distinct;  // characters drawn from this many keysyms
    size_t length;
    size_t step;  // keysym i of the text is (i * step) % distinct
  } cases[] = {
      {"one more than fits", PLAIN_KEY_COUNT + 1, PLAIN_KEY_COUNT + 1, 1},
      {"a repeating cycle", 300, 5000, 1},
      {"scattered", 2000, 20000, 7919},
      {"few distinct, long", 40, 20000, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Keysym> text;
    for (size_t i = 0; i < c.length; ++i) text.push_back(0x01004e00 + (i * c.step) % c.distinct);
    auto runs = split_into_keymap_runs(text);
    // The runs give back the text, each within one keymap of plain keys.
    std::vector<Keysym> joined;
    for (size_t r = 0; r < runs.size(); ++r) {
      const KeymapRun& run = runs[r];
      EXPECT_LE(run.keysyms.size(), PLAIN_KEY_COUNT);
      EXPECT_EQ(std::set<Keysym>(run.keysyms.begin(), run.keysyms.end()).size(),
                run.keysyms.size());
      for (size_t key : run.keys) joined.push_back(run.keysyms.at(key));
      // A run ends only where the next character would not fit.
      if (r + 1 < runs.size()) {
        EXPECT_EQ(run.keysyms.size(), PLAIN_KEY_COUNT);
        Keysym next = runs[r + 1].keysyms[runs[r + 1].keys[0]];
        EXPECT_EQ(std::count(run.keysyms.begin(), run.keysyms.end(), next), 0);
      }
    }
    EXPECT_EQ(joined, text);
    if (c.distinct <= PLAIN_KEY_COUNT) {
      EXPECT_EQ(runs.size(), 1u);
    }
  }
}

TEST(KeysymSymbolName, RulesInOrder) {
  struct Case {
    Keysym keysym;
    const char* name;
  };
  const Case cases[] = {
      {0xff0d, "Return"},       {0x20, "space"},
      {0xffe1, "Shift_L"},      {0xff09, "Tab"},
      {0xffff, "Delete"},       {0xffc2, "F5"},
      {0xffd5, "F24"},          {0xff55, "Prior"},
      {0x01004e2d, "U4E2D"},    {0x01000085, "U0085"},
      {0x0101f600, "U1F600"},   {0x01000041, "U0041"},
      {0x0110ffff, "U10FFFF"},  {0x61, "a"},
      {0x21, "exclam"},         {0x01a1, "Aogonek"},
      {0xff0b, "Clear"},        {0x20ac, "EuroSign"},
      {0xe9, "eacute"},         {0x30, "0"},
      {0x08de, "logicaland"},   {0x0ba9, "upcaret"},
      {0x02000000, "U2000000"}, {0x0fff, "U0FFF"},
      {0x10, "U0010"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(keysym_symbol_name(c.keysym), c.name);
  }
}

TEST(ModifierKeycode, FixedKeysForModifierWords) {
  GeneratedKeymap keymap = build_keymap({});
  struct Case {
    const char* word;
    uint32_t code;
  };
  const Case cases[] = {{"ctrl", 1}, {" Control ", 1}, {"CTRL", 1},  {"c_t_r_l", 1}, {"meta", 4},
                        {"cmd", 4},  {"command", 4},   {"super", 4}, {"shift", 2},   {"alt", 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    auto code = modifier_keycode(keymap, c.word);
    ASSERT_TRUE(code) << code.error().join();
    EXPECT_EQ(*code, c.code);
  }
  for (const char* word : {"Control_L", "Shift_R", "a", " x "}) {
    auto code = modifier_keycode(keymap, word);
    ASSERT_FALSE(code);
    EXPECT_EQ(code.error().join(), "`" + std::string(word) + "` is not a modifier");
  }
}

TEST(NamedKeysyms, FiftyFourDistinctNamesAndValues) {
  ASSERT_EQ(NAMED_KEYSYMS.size(), 54u);
  std::set<std::string_view> names;
  std::set<Keysym> values;
  for (const NamedKeysym& k : NAMED_KEYSYMS) {
    names.insert(k.name);
    values.insert(k.keysym);
    // Every value is the standard one of its name.
    EXPECT_EQ(xkb_keysym_from_name(std::string(k.name).c_str(), XKB_KEYSYM_NO_FLAGS), k.keysym)
        << k.name;
  }
  EXPECT_EQ(names.size(), 54u);
  EXPECT_EQ(values.size(), 54u);
}

// ---- The keysym-to-Unicode table ----

TEST(KeysymUcsTable, HasTheShapeOfTheCorrespondenceTable) {
  ASSERT_EQ(KEYSYM_UCS_TABLE.size(), 763u);
  EXPECT_EQ(KEYSYM_UCS_TABLE.front().keysym, 0x01a1);
  EXPECT_EQ(KEYSYM_UCS_TABLE.front().ucs, 0x0104);
  EXPECT_EQ(KEYSYM_UCS_TABLE.back().keysym, 0x20ac);
  EXPECT_EQ(KEYSYM_UCS_TABLE.back().ucs, 0x20ac);
  for (size_t i = 0; i < KEYSYM_UCS_TABLE.size(); ++i) {
    EXPECT_NE(KEYSYM_UCS_TABLE[i].keysym, 0);
    EXPECT_NE(KEYSYM_UCS_TABLE[i].ucs, 0);
    if (i > 0) {
      EXPECT_LT(KEYSYM_UCS_TABLE[i - 1].keysym, KEYSYM_UCS_TABLE[i].keysym);
    }
  }

  // Exactly ten code points occur twice; the lower keysym is the one a character gets.
  std::map<uint16_t, std::vector<uint16_t>> by_ucs;
  for (const KeysymUcs& p : KEYSYM_UCS_TABLE) by_ucs[p.ucs].push_back(p.keysym);
  const std::map<uint16_t, std::vector<uint16_t>> duplicates = {
      {0x2227, {0x08de, 0x0ba9}}, {0x2228, {0x08df, 0x0ba8}}, {0x2229, {0x08dc, 0x0bc3}},
      {0x222a, {0x08dd, 0x0bd6}}, {0x2282, {0x08da, 0x0bda}}, {0x2283, {0x08db, 0x0bd8}},
      {0x2500, {0x08a3, 0x09f1}}, {0x2502, {0x08a6, 0x09f8}}, {0x250c, {0x08a2, 0x09ec}},
      {0x25cb, {0x0ace, 0x0bcf}}};
  std::map<uint16_t, std::vector<uint16_t>> found;
  for (const auto& [ucs, keysyms] : by_ucs) {
    if (keysyms.size() > 1) found[ucs] = keysyms;
  }
  EXPECT_EQ(found, duplicates);
  // The lower keysym, unless Compose sequences use it.
  for (const auto& [ucs, keysyms] : duplicates) {
    const bool composes =
        std::binary_search(COMPOSE_KEYSYMS.begin(), COMPOSE_KEYSYMS.end(), keysyms[0]);
    EXPECT_EQ(*keysym_for_char(ucs), composes ? 0x01000000 + ucs : keysyms[0]) << ucs;
  }

  // The pairs below U+0100 are never used: earlier rules settle those characters.
  const std::map<uint16_t, uint16_t> low = {
      {0x0abd, 0x2e}, {0x0ba3, 0x3c}, {0x0ba6, 0x3e}, {0x0bc0, 0xaf}, {0x0bc6, 0x5f}};
  std::map<uint16_t, uint16_t> low_found;
  for (const KeysymUcs& p : KEYSYM_UCS_TABLE) {
    if (p.ucs < 0x100) low_found[p.keysym] = p.ucs;
  }
  EXPECT_EQ(low_found, low);
  for (const auto& [keysym, ucs] : low) EXPECT_EQ(*keysym_for_char(ucs), ucs);
}

TEST(KeysymUcsTable, AgreesWithXkbcommon) {
  size_t i = 0;
  for (Keysym k = 0x100; k < 0xff00; ++k) {
    uint32_t ucs = xkb_keysym_to_utf32(k);
    if (ucs == 0) continue;
    ASSERT_LT(i, KEYSYM_UCS_TABLE.size());
    EXPECT_EQ(KEYSYM_UCS_TABLE[i].keysym, k);
    EXPECT_EQ(KEYSYM_UCS_TABLE[i].ucs, ucs);
    ++i;
  }
  EXPECT_EQ(i, KEYSYM_UCS_TABLE.size());
}

// ---- The names and maps as an XKB parser reads them ----

// C0 and C1 controls other than the ones typed as function keys get Unicode keysyms
// that libxkbcommon refuses by name ("U0001" reads as NoSymbol): their keys carry no symbol.
bool is_unnamed_control(char32_t c) {
  return c < 0x20 || (c >= 0x7f && c < 0xa0);
}

// Every keysym that a key name or a character can put into a keymap.
std::vector<Keysym> reachable_legacy_keysyms() {
  std::set<Keysym> set;
  for (const NamedKeysym& k : NAMED_KEYSYMS) set.insert(k.keysym);
  for (Keysym k = 0x20; k <= 0x7e; ++k) set.insert(k);
  for (Keysym k = 0xa0; k <= 0xff; ++k) set.insert(k);
  for (Keysym k : {0xff08, 0xff09, 0xff0b, 0xff0d, 0xff1b, 0xffff}) set.insert(k);
  for (const KeysymUcs& p : KEYSYM_UCS_TABLE) set.insert(p.keysym);
  return {set.begin(), set.end()};
}

TEST(KeysymNames, EveryReachableKeysymReadsBackAsItself) {
  for (Keysym k : reachable_legacy_keysyms()) {
    std::string name = keysym_symbol_name(k);
    EXPECT_EQ(xkb_keysym_from_name(name.c_str(), XKB_KEYSYM_NO_FLAGS), k) << name;
  }
  // Every character, through the keysym it is typed with.
  size_t checked = 0;
  for (char32_t c = 1; c <= 0x10ffff; ++c) {
    if (c >= 0xd800 && c <= 0xdfff) continue;
    Keysym k = *keysym_for_char(c);
    std::string name = keysym_symbol_name(k);
    xkb_keysym_t read = xkb_keysym_from_name(name.c_str(), XKB_KEYSYM_NO_FLAGS);
    if (is_unnamed_control(c) && k >= 0x01000000) {
      EXPECT_EQ(read, XKB_KEY_NoSymbol) << name;
      continue;
    }
    ASSERT_EQ(read, k) << name;
    ++checked;
  }
  EXPECT_GT(checked, 1000000u);
}

struct XkbDeleter {
  void operator()(xkb_context* c) const { xkb_context_unref(c); }
  void operator()(xkb_keymap* k) const { xkb_keymap_unref(k); }
  void operator()(xkb_state* s) const { xkb_state_unref(s); }
};

std::unique_ptr<xkb_keymap, XkbDeleter> compile(xkb_context* ctx, const std::string& text) {
  return std::unique_ptr<xkb_keymap, XkbDeleter>(xkb_keymap_new_from_string(
      ctx, text.c_str(), XKB_KEYMAP_FORMAT_TEXT_V1, XKB_KEYMAP_COMPILE_NO_FLAGS));
}

class CompiledKeymap : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx_.reset(xkb_context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES));
    ASSERT_TRUE(ctx_);
  }
  // Compiles the map of `keysyms` and checks that each key gives its keysym on both levels.
  void expect_keys_map_to(const std::vector<Keysym>& keysyms) {
    GeneratedKeymap generated = build_keymap(keysyms);
    auto keymap = compile(ctx_.get(), generated.keymap_text);
    ASSERT_TRUE(keymap) << generated.keymap_text;
    ASSERT_EQ(generated.keys.size(), keysyms.size());
    for (size_t i = 0; i < keysyms.size(); ++i) {
      xkb_keycode_t code = generated.keys[i].keycode + XKB_KEYCODE_OFFSET;
      ASSERT_EQ(xkb_keymap_num_levels_for_key(keymap.get(), code, 0), 2u);
      for (xkb_level_index_t level = 0; level < 2; ++level) {
        const xkb_keysym_t* syms = nullptr;
        int n = xkb_keymap_key_get_syms_by_level(keymap.get(), code, 0, level, &syms);
        ASSERT_EQ(n, 1) << keysym_symbol_name(keysyms[i]);
        EXPECT_EQ(syms[0], keysyms[i]) << keysym_symbol_name(keysyms[i]);
      }
    }
  }
  std::unique_ptr<xkb_context, XkbDeleter> ctx_;
};

TEST_F(CompiledKeymap, EveryReachableKeysymMapsOnBothLevels) {
  std::vector<Keysym> all = reachable_legacy_keysyms();
  for (char32_t c : {0x100, 0x4e2d, 0x1f600, 0xfdd0, 0xfffe, 0x1fffe, 0x10ffff, 0xe000, 0x0a0a})
    all.push_back(*keysym_for_char(c));
  for (char32_t c = 0x180; c <= 0x10ffff; c += 997) {
    if (c < 0xd800 || c > 0xdfff) all.push_back(*keysym_for_char(c));
  }
  for (size_t start = 0; start < all.size(); start += 200) {
    size_t end = std::min(all.size(), start + 200);
    expect_keys_map_to({all.begin() + start, all.begin() + end});
  }
}

// Every character of the table, fed to a client's Compose state on its own, stands for
// itself: no Compose table of any locale starts a sequence with the keysym it is typed
// with, so neither it nor the character after it can be swallowed.
TEST_F(CompiledKeymap, NoCharacterOfTheTableStartsAComposeSequence) {
  // Tables of legacy encodings that the library cannot read are passed over quietly.
  xkb_context_set_log_level(ctx_.get(), XKB_LOG_LEVEL_CRITICAL);
  size_t tables = 0;
  for (const auto& entry : std::filesystem::directory_iterator(X11_LOCALE_DIR)) {
    const std::filesystem::path path = entry.path() / "Compose";
    if (!std::filesystem::exists(path)) continue;
    FILE* file = std::fopen(path.c_str(), "r");
    ASSERT_TRUE(file) << path;
    xkb_compose_table* table = xkb_compose_table_new_from_file(
        ctx_.get(), file, "C.UTF-8", XKB_COMPOSE_FORMAT_TEXT_V1, XKB_COMPOSE_COMPILE_NO_FLAGS);
    std::fclose(file);
    if (!table) continue;  // a table that includes one for another locale only
    ++tables;
    xkb_compose_state* state = xkb_compose_state_new(table, XKB_COMPOSE_STATE_NO_FLAGS);
    for (const KeysymUcs& pair : KEYSYM_UCS_TABLE) {
      if (pair.ucs < 0x100) continue;
      xkb_compose_state_reset(state);
      Keysym keysym = *keysym_for_char(pair.ucs);
      ASSERT_EQ(xkb_compose_state_feed(state, keysym), XKB_COMPOSE_FEED_ACCEPTED);
      EXPECT_EQ(xkb_compose_state_get_status(state), XKB_COMPOSE_NOTHING)
          << path << ": U+" << std::hex << pair.ucs << " as keysym " << keysym;
    }
    xkb_compose_state_unref(state);
    xkb_compose_table_unref(table);
  }
  EXPECT_GT(tables, 10u);
}

TEST_F(CompiledKeymap, FixedKeysDriveTheStandardModifiers) {
  GeneratedKeymap generated = build_keymap({});
  auto keymap = compile(ctx_.get(), generated.keymap_text);
  ASSERT_TRUE(keymap);
  // The keyboard's modifier requests use these indices.
  EXPECT_EQ(xkb_keymap_mod_get_index(keymap.get(), XKB_MOD_NAME_SHIFT), 0u);
  EXPECT_EQ(xkb_keymap_mod_get_index(keymap.get(), XKB_MOD_NAME_CTRL), 2u);
  EXPECT_EQ(xkb_keymap_mod_get_index(keymap.get(), XKB_MOD_NAME_ALT), 3u);
  EXPECT_EQ(xkb_keymap_mod_get_index(keymap.get(), XKB_MOD_NAME_LOGO), 6u);
  struct Case {
    uint32_t code;
    const char* modifier;
  };
  for (Case c : {Case{generated.ctrl_keycode, XKB_MOD_NAME_CTRL},
                 Case{generated.shift_keycode, XKB_MOD_NAME_SHIFT},
                 Case{generated.alt_keycode, XKB_MOD_NAME_ALT},
                 Case{generated.super_keycode, XKB_MOD_NAME_LOGO}}) {
    SCOPED_TRACE(c.modifier);
    std::unique_ptr<xkb_state, XkbDeleter> state(xkb_state_new(keymap.get()));
    xkb_state_update_key(state.get(), c.code + XKB_KEYCODE_OFFSET, XKB_KEY_DOWN);
    EXPECT_EQ(xkb_state_serialize_mods(state.get(), XKB_STATE_MODS_DEPRESSED),
              1u << xkb_keymap_mod_get_index(keymap.get(), c.modifier));
  }
}

}  // namespace
}  // namespace paneweld
