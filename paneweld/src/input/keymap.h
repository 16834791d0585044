// Key names, key specs and the keyboard maps generated for virtual keyboards.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "output.h"

namespace paneweld {

// An X11 keysym; a Unicode keysym is 0x01000000 plus the code point.
using Keysym = uint32_t;

// ---- Key names and key specs ----

struct NamedKeysym {
  std::string_view name;
  Keysym keysym;
};

// The keys known by name, matched exactly and case-sensitively; no name or value twice.
extern const std::span<const NamedKeysym> NAMED_KEYSYMS;

struct KeySpec {
  std::vector<std::string> modifiers;  // trimmed, case as written, spec order
  std::string key;                     // trimmed, case as written
};

// Trimmed of white space, ASCII letters folded to lower case, underscores removed.
std::string normalize_key_token(std::string_view token);
std::string strip_underscores(std::string_view text);

bool is_modifier(std::string_view token);
// "Control_L", "Shift_L", "Alt_L" or "Super_L" for a modifier word.
std::optional<std::string_view> modifier_keysym_name(std::string_view token);

Result<Keysym> keysym_for_key_name(std::string_view name);
Result<Keysym> keysym_for_char(char32_t c);

std::vector<std::string_view> key_spec_parts(std::string_view spec);
std::vector<std::string> key_spec_part_strings(std::string_view spec);
Result<KeySpec> parse_key_spec(std::string_view spec);

// The Unicode scalar values of UTF-8 text; nothing when the text is not valid UTF-8.
std::optional<std::u32string> utf8_scalars(std::string_view text);

// ---- Generated keymap ----

inline constexpr const char* KEYMAP_NAME = "paneweld";
inline constexpr uint32_t KEYMAP_MIN_KEYCODE = 9;
inline constexpr uint32_t FIRST_KEY_XKB_KEYCODE = 13;
inline constexpr uint32_t XKB_KEYCODE_OFFSET = 8;
inline constexpr uint32_t CTRL_KEYCODE = 1;
inline constexpr uint32_t SHIFT_KEYCODE = 2;
inline constexpr uint32_t ALT_KEYCODE = 3;
inline constexpr uint32_t SUPER_KEYCODE = 4;

struct KeyEntry {
  uint32_t keycode = 0;  // evdev code that key events for this keysym carry
};

struct GeneratedKeymap {
  std::string keymap_text;
  std::vector<KeyEntry> keys;  // one per requested keysym, in request order
  uint32_t ctrl_keycode = CTRL_KEYCODE;
  uint32_t shift_keycode = SHIFT_KEYCODE;
  uint32_t alt_keycode = ALT_KEYCODE;
  uint32_t super_keycode = SUPER_KEYCODE;
};

GeneratedKeymap build_keymap(std::span<const Keysym> keysyms);

// Generated keys that clients take for plain character keys, whatever their symbol: the
// first keys of every map get these codes, and later keys codes that some clients act on
// by their place on a real keyboard.
inline constexpr size_t PLAIN_KEY_COUNT = 114;

// Consecutive characters of a text typed with one keymap.
struct KeymapRun {
  std::vector<Keysym> keysyms;  // distinct, in order of first appearance in the run
  std::vector<size_t> keys;     // for each character of the run, its index into `keysyms`
};

// Splits the keysyms of a text, one per character, into runs of at most PLAIN_KEY_COUNT
// distinct keysyms each, every run as long as it can be. A text that fits one keymap is
// one run.
std::vector<KeymapRun> split_into_keymap_runs(std::span<const Keysym> text);

// The name under which a keysym is written into a keymap.
std::string keysym_symbol_name(Keysym keysym);

// The evdev code of the fixed modifier key for a modifier word.
Result<uint32_t> modifier_keycode(const GeneratedKeymap& keymap, std::string_view word);

}  // namespace paneweld
