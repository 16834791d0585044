// The XKB keymap text written for each virtual keyboard.
#include "input/keymap.h"

#include <algorithm>
#include <charconv>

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
  const uint32_t n = static_cast<uint32_t>(keysyms.size());
  // The maximum is one above the highest keycode defined.
  const uint32_t max_keycode = FIRST_KEY_XKB_KEYCODE + n;

  std::string text;
  text.reserve(512 + 48 * keysyms.size());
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

  GeneratedKeymap keymap;
  keymap.keys.reserve(keysyms.size());
  for (uint32_t i = 0; i < n; ++i) {
    std::string name = keysym_symbol_name(keysyms[i]);
    text += "  key <K";
    append_number(text, FIRST_KEY_XKB_KEYCODE + i);
    text += "> { [ " + name + ", " + name + " ] };\n";
    keymap.keys.push_back(KeyEntry{FIRST_KEY_XKB_KEYCODE + i - XKB_KEYCODE_OFFSET});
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

Result<uint32_t> modifier_keycode(const GeneratedKeymap& keymap, std::string_view word) {
  std::optional<std::string_view> name = modifier_keysym_name(word);
  if (name == "Control_L") return keymap.ctrl_keycode;
  if (name == "Shift_L") return keymap.shift_keycode;
  if (name == "Alt_L") return keymap.alt_keycode;
  if (name == "Super_L") return keymap.super_keycode;
  return errorchain::fail("`" + std::string(word) + "` is not a modifier");
}

}  // namespace paneweld
