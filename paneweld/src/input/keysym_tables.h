// X11 keysym data generated at build time from the installed keysym definitions and
// Compose tables.
#pragma once

#include <cstdint>
#include <span>

namespace paneweld {

struct KeysymUcs {
  uint16_t keysym;
  uint16_t ucs;
};

struct KeysymName {
  uint32_t keysym;
  const char* name;  // without the "XK_" prefix
};

// Legacy keysyms and their Unicode code points, in ascending keysym order.
extern const std::span<const KeysymUcs> KEYSYM_UCS_TABLE;

// The standard name of every named keysym below the Unicode keysym range, ascending.
extern const std::span<const KeysymName> KEYSYM_NAMES;

// The keysyms of KEYSYM_UCS_TABLE that stand in a key sequence of some locale's Compose
// table, ascending. A client that composes takes them for the start or a part of a
// sequence, not for their character.
extern const std::span<const uint16_t> COMPOSE_KEYSYMS;

}  // namespace paneweld
