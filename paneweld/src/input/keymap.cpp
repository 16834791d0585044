// The XKB keymap text written for each virtual keyboard.
#include "input/keymap.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <unordered_map>

#include "input/keysym_tables.h"

namespace paneweld {

namespace {

void append_number(std::string& out, uint32_t n) {
  char buf[16];
  auto end = std::to_chars(buf, buf + sizeof buf, n).ptr;
  out.append(buf, end);
}

// "U" and at least four upper-case hex digits.
std::string unicode_style_name(uint32_t value) {
  char digits[16];
  auto end = std::to_chars(digits, digits + sizeof digits, value, 16).ptr;
  std::string hex(digits, end);
  std::transform(hex.begin(), hex.end(), hex.begin(),
                 [](char c) { return c >= 'a' && c <= 'f' ? static_cast<char>(c - 32) : c; });
  if (hex.size() < 4) hex.insert(0, 4 - hex.size(), '0');
  return "U" + hex;
}

struct CodeRange {
  uint16_t first;
  uint16_t last;
};

// Evdev codes that a client may act on by the key's place on a real keyboard, whatever
// symbol the keymap gives it. Chromium takes a character typed on one of these for
// Backspace, Ctrl, Alt, a function, navigation, editing, application or media key, or
// drops it (codes it has no name for); the Compose key (127) opens its context menu,
// which takes the keys typed after it. Generated keys use them only once every other
// code up to 246 is taken.
constexpr CodeRange POSITIONAL_KEYCODES[] = {
    {14, 14},   {29, 29},   {56, 56},   {59, 68},   {84, 84},   {87, 88},   {95, 95},
    {97, 97},   {100, 108}, {111, 112}, {127, 178}, {181, 200}, {202, 203}, {205, 206},
    {211, 216}, {218, 223}, {226, 226}, {236, 243}, {245, 246}};

constexpr bool is_positional(uint32_t code) {
  for (CodeRange r : POSITIONAL_KEYCODES) {
    if (code >= r.first && code <= r.last) return true;
  }
  return false;
}

// X11 clients take keycodes up to 255, and the map's maximum, one above its highest key,
// must stay within that too.
constexpr uint32_t FIRST_GENERATED_CODE = FIRST_KEY_XKB_KEYCODE - XKB_KEYCODE_OFFSET;
constexpr uint32_t LAST_X11_CODE = 254 - XKB_KEYCODE_OFFSET;
constexpr size_t SHARED_CODE_COUNT = LAST_X11_CODE - FIRST_GENERATED_CODE + 1;

// The codes 5 to 246 in the order generated keys take them.
constexpr std::array<uint16_t, SHARED_CODE_COUNT> GENERATED_KEYCODES = [] {
  std::array<uint16_t, SHARED_CODE_COUNT> codes{};
  size_t n = 0;
  for (uint32_t c = FIRST_GENERATED_CODE; c <= LAST_X11_CODE; ++c) {
    if (!is_positional(c)) codes[n++] = static_cast<uint16_t>(c);
  }
  for (uint32_t c = FIRST_GENERATED_CODE; c <= LAST_X11_CODE; ++c) {
    if (is_positional(c)) codes[n++] = static_cast<uint16_t>(c);
  }
  return codes;
}();

static_assert(std::count_if(GENERATED_KEYCODES.begin(), GENERATED_KEYCODES.end(),
                            [](uint16_t c) { return !is_positional(c); }) == PLAIN_KEY_COUNT);

// The evdev code of the i-th generated key.
uint32_t generated_keycode(size_t i) {
  if (i < GENERATED_KEYCODES.size()) return GENERATED_KEYCODES[i];
  return FIRST_GENERATED_CODE + static_cast<uint32_t>(i);
}

}  // namespace

std::string keysym_symbol_name(Keysym keysym) {
  for (const NamedKeysym& named : NAMED_KEYSYMS) {
    if (named.keysym == keysym) return std::string(named.name);
  }
  if (keysym >= 0x01000000 && keysym <= 0x01ffffff) return unicode_style_name(keysym & 0xffffff);
  auto found =
      std::lower_bound(KEYSYM_NAMES.begin(), KEYSYM_NAMES.end(), keysym,
                       [](const KeysymName& entry, Keysym value) { return entry.keysym < value; });
  if (found != KEYSYM_NAMES.end() && found->keysym == keysym) return found->name;
  return unicode_style_name(keysym);
}

GeneratedKeymap build_keymap(std::span<const Keysym> keysyms) {
  GeneratedKeymap keymap;
  keymap.keys.reserve(keysyms.size());
  // The maximum is one above the highest keycode defined.
  uint32_t max_keycode = FIRST_KEY_XKB_KEYCODE;
  for (size_t i = 0; i < keysyms.size(); ++i) {
    uint32_t code = generated_keycode(i);
    keymap.keys.push_back(KeyEntry{code});
    max_keycode = std::max(max_keycode, code + XKB_KEYCODE_OFFSET + 1);
  }

  std::string text;
  text.reserve(512 + 64 * keysyms.size());
  text += "xkb_keymap {\n";
  text += "xkb_keycodes \"";
  text += KEYMAP_NAME;
  text += "\" {\n  minimum = ";
  append_number(text, KEYMAP_MIN_KEYCODE);
  text += ";\n  maximum = ";
  append_number(text, max_keycode);
  text += ";\n";
  for (uint32_t c = KEYMAP_MIN_KEYCODE; c < max_keycode; ++c) {
    text += "  <K";
    append_number(text, c);
    text += "> = ";
    append_number(text, c);
    text += ";\n";
  }
  text += "};\n";
  text += "xkb_types \"" + std::string(KEYMAP_NAME) + "\" { include \"complete\" };\n";
  text += "xkb_compat \"" + std::string(KEYMAP_NAME) + "\" { include \"complete\" };\n";
  text += "xkb_symbols \"" + std::string(KEYMAP_NAME) + "\" {\n";
  text += "  key <K9> { [ Control_L ] };\n";
  text += "  key <K10> { [ Shift_L ] };\n";
  text += "  key <K11> { [ Alt_L ] };\n";
  text += "  key <K12> { [ Super_L ] };\n";
  for (size_t i = 0; i < keysyms.size(); ++i) {
    std::string name = keysym_symbol_name(keysyms[i]);
    text += "  key <K";
    append_number(text, keymap.keys[i].keycode + XKB_KEYCODE_OFFSET);
    text += "> { [ " + name + ", " + name + " ] };\n";
  }
  text += "  modifier_map Control { <K9> };\n";
  text += "  modifier_map Shift { <K10> };\n";
  text += "  modifier_map Mod1 { <K11> };\n";
  text += "  modifier_map Mod4 { <K12> };\n";
  text += "};\n";
  text += "};\n";
  keymap.keymap_text = std::move(text);
  return keymap;
}

std::vector<KeymapRun> split_into_keymap_runs(std::span<const Keysym> text) {
  std::vector<KeymapRun> runs;
  std::unordered_map<Keysym, size_t> index_of;
  for (Keysym keysym : text) {
    auto found = index_of.find(keysym);
    if (found == index_of.end()) {
      if (runs.empty() || runs.back().keysyms.size() == PLAIN_KEY_COUNT) {
        runs.emplace_back();
        index_of.clear();
      }
      found = index_of.emplace(keysym, runs.back().keysyms.size()).first;
      runs.back().keysyms.push_back(keysym);
    }
    runs.back().keys.push_back(found->second);
  }
  return runs;
}

Result<uint32_t> modifier_keycode(const GeneratedKeymap& keymap, std::string_view word) {
  std::optional<std::string_view> name = modifier_keysym_name(word);
  if (name == "Control_L") return keymap.ctrl_keycode;
  if (name == "Shift_L") return keymap.shift_keycode;
  if (name == "Alt_L") return keymap.alt_keycode;
  if (name == "Super_L") return keymap.super_keycode;
  return errorchain::fail("`" + std::string(word) + "` is not a modifier");
}

}  // namespace paneweld
