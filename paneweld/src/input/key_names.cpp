// Key names, characters and key specs as keysyms.
#include <algorithm>
#include <array>
#include <string_view>

#include "input/keymap.h"
#include "input/keysym_tables.h"
#include "json/utf8.h"
#include "unicode.h"

namespace paneweld {

namespace {

enum class Modifier { Ctrl, Shift, Alt, Super };

struct ModifierWord {
  std::string_view word;
  Modifier modifier;
  std::string_view keysym_name;
};

constexpr std::array<ModifierWord, 8> MODIFIER_WORDS = {{
    {"ctrl", Modifier::Ctrl, "Control_L"},
    {"control", Modifier::Ctrl, "Control_L"},
    {"shift", Modifier::Shift, "Shift_L"},
    {"alt", Modifier::Alt, "Alt_L"},
    {"super", Modifier::Super, "Super_L"},
    {"meta", Modifier::Super, "Super_L"},
    {"cmd", Modifier::Super, "Super_L"},
    {"command", Modifier::Super, "Super_L"},
}};

struct KeyAlias {
  std::string_view alias;
  std::string_view keysym_name;
};

constexpr std::array<KeyAlias, 17> KEY_ALIASES = {{
    {"enter", "Return"},
    {"return", "Return"},
    {"backspace", "BackSpace"},
    {"delete", "Delete"},
    {"escape", "Escape"},
    {"esc", "Escape"},
    {"tab", "Tab"},
    {"space", "space"},
    {"up", "Up"},
    {"down", "Down"},
    {"left", "Left"},
    {"right", "Right"},
    {"home", "Home"},
    {"end", "End"},
    {"pageup", "Prior"},
    {"pagedown", "Next"},
    {"capslock", "Caps_Lock"},
}};

const ModifierWord* find_modifier_word(std::string_view token) {
  std::string normalized = normalize_key_token(token);
  for (const ModifierWord& m : MODIFIER_WORDS) {
    if (m.word == normalized) return &m;
  }
  return nullptr;
}

bool is_noncharacter(char32_t c) {
  return (c >= 0xfdd0 && c <= 0xfdef) || (c & 0xfffe) == 0xfffe;
}

constexpr Keysym UNICODE_KEYSYM_BASE = 0x01000000;

}  // namespace

namespace {

constexpr NamedKeysym kNamedKeysyms[] = {
    {"Control_L", 0xffe3}, {"Control_R", 0xffe4}, {"Shift_L", 0xffe1},   {"Shift_R", 0xffe2},
    {"Alt_L", 0xffe9},     {"Alt_R", 0xffea},     {"Super_L", 0xffeb},   {"Super_R", 0xffec},
    {"Meta_L", 0xffe7},    {"Meta_R", 0xffe8},    {"Caps_Lock", 0xffe5}, {"Num_Lock", 0xff7f},
    {"Return", 0xff0d},    {"BackSpace", 0xff08}, {"Delete", 0xffff},    {"Escape", 0xff1b},
    {"Tab", 0xff09},       {"space", 0x0020},     {"Up", 0xff52},        {"Down", 0xff54},
    {"Left", 0xff51},      {"Right", 0xff53},     {"Home", 0xff50},      {"End", 0xff57},
    {"Prior", 0xff55},     {"Next", 0xff56},      {"Insert", 0xff63},    {"Menu", 0xff67},
    {"Print", 0xff61},     {"Pause", 0xff13},     {"F1", 0xffbe},        {"F2", 0xffbf},
    {"F3", 0xffc0},        {"F4", 0xffc1},        {"F5", 0xffc2},        {"F6", 0xffc3},
    {"F7", 0xffc4},        {"F8", 0xffc5},        {"F9", 0xffc6},        {"F10", 0xffc7},
    {"F11", 0xffc8},       {"F12", 0xffc9},       {"F13", 0xffca},       {"F14", 0xffcb},
    {"F15", 0xffcc},       {"F16", 0xffcd},       {"F17", 0xffce},       {"F18", 0xffcf},
    {"F19", 0xffd0},       {"F20", 0xffd1},       {"F21", 0xffd2},       {"F22", 0xffd3},
    {"F23", 0xffd4},       {"F24", 0xffd5},
};

}  // namespace

const std::span<const NamedKeysym> NAMED_KEYSYMS(kNamedKeysyms);

std::string strip_underscores(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c != '_') out.push_back(c);
  }
  return out;
}

std::string normalize_key_token(std::string_view token) {
  std::string folded(trim_whitespace(token));
  for (char& c : folded) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return strip_underscores(folded);
}

bool is_modifier(std::string_view token) {
  return find_modifier_word(token) != nullptr;
}

std::optional<std::string_view> modifier_keysym_name(std::string_view token) {
  if (const ModifierWord* m = find_modifier_word(token)) return m->keysym_name;
  return std::nullopt;
}

Result<Keysym> keysym_for_key_name(std::string_view name) {
  std::string resolved;
  if (auto modifier = modifier_keysym_name(name)) {
    resolved = *modifier;
  } else {
    std::string normalized = normalize_key_token(name);
    auto alias = std::find_if(KEY_ALIASES.begin(), KEY_ALIASES.end(),
                              [&](const KeyAlias& a) { return a.alias == normalized; });
    resolved = alias != KEY_ALIASES.end() ? alias->keysym_name : trim_whitespace(name);
  }
  for (const NamedKeysym& named : NAMED_KEYSYMS) {
    if (named.name == resolved) return named.keysym;
  }
  if (auto scalars = utf8_scalars(resolved); scalars && scalars->size() == 1)
    return keysym_for_char((*scalars)[0]);
  return errorchain::fail("unsupported key name `" + std::string(name) +
                          "` (resolved keysym name `" + resolved + "`)");
}

Result<Keysym> keysym_for_char(char32_t c) {
  if (c == 0) return errorchain::fail("cannot type NUL");
  if (c == U'\t') return 0xff09;
  if (c == U'\n' || c == U'\r') return 0xff0d;
  if ((c >= 0x20 && c <= 0x7e) || (c >= 0xa0 && c <= 0xff)) return c;
  if (c == 0x08 || c == 0x0b || c == 0x1b) return 0xff00 + c;
  if (c == 0x7f) return 0xffff;
  if (is_noncharacter(c)) return UNICODE_KEYSYM_BASE + c;
  for (const KeysymUcs& pair : KEYSYM_UCS_TABLE) {
    if (pair.ucs != c) continue;
    // A client that composes would take this keysym for (part of) a sequence and swallow
    // or change the character; its Unicode keysym stands for the character alone.
    if (std::binary_search(COMPOSE_KEYSYMS.begin(), COMPOSE_KEYSYMS.end(), pair.keysym))
      return UNICODE_KEYSYM_BASE + c;
    return pair.keysym;
  }
  return UNICODE_KEYSYM_BASE + c;
}

std::vector<std::string_view> key_spec_parts(std::string_view spec) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (start <= spec.size()) {
    size_t plus = spec.find('+', start);
    size_t end = plus == std::string_view::npos ? spec.size() : plus;
    std::string_view part = trim_whitespace(spec.substr(start, end - start));
    if (!part.empty()) parts.push_back(part);
    start = end + 1;
  }
  return parts;
}

std::vector<std::string> key_spec_part_strings(std::string_view spec) {
  std::vector<std::string> out;
  for (std::string_view part : key_spec_parts(spec)) out.emplace_back(part);
  return out;
}

Result<KeySpec> parse_key_spec(std::string_view spec) {
  std::vector<std::string_view> parts = key_spec_parts(spec);
  if (parts.empty()) return errorchain::fail("key spec is empty");
  size_t base = parts.size() - 1;
  for (size_t i = parts.size(); i-- > 0;) {
    if (!is_modifier(parts[i])) {
      base = i;
      break;
    }
  }
  KeySpec result;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i == base) continue;
    if (!is_modifier(parts[i]))
      return errorchain::fail("unexpected non-modifier token `" + std::string(parts[i]) +
                              "` before base key in `" + std::string(spec) + "`");
    result.modifiers.emplace_back(parts[i]);
  }
  result.key = parts[base];
  return result;
}

std::optional<std::u32string> utf8_scalars(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end) {
    size_t len = json::utf8_sequence(p, end);
    if (len == 0) return std::nullopt;
    out.push_back(json::utf8_code_point(p, len));
    p += len;
  }
  return out;
}

}  // namespace paneweld
