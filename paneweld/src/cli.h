// The command line: the subcommand table, the parser and the parsed form of one run.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace paneweld {

// The parsed form: one struct per subcommand, in the order of the subcommand table,
// with one field per option named after the option's id.
namespace cli {

struct Doctor {
  bool operator==(const Doctor&) const = default;
};
struct Screens {
  bool operator==(const Screens&) const = default;
};
struct Windows {
  bool operator==(const Windows&) const = default;
};
struct CursorPosition {
  bool operator==(const CursorPosition&) const = default;
};
struct FrontmostApp {
  bool operator==(const FrontmostApp&) const = default;
};
struct AppUnderPoint {
  int32_t x = 0;
  int32_t y = 0;
  bool operator==(const AppUnderPoint&) const = default;
};
struct ActivateWindow {
  std::string window;
  bool operator==(const ActivateWindow&) const = default;
};
struct Screenshot {
  std::optional<std::string> display;
  bool operator==(const Screenshot&) const = default;
};
struct Zoom {
  std::optional<std::string> display;
  int32_t x = 0;
  int32_t y = 0;
  int32_t w = 0;
  int32_t h = 0;
  bool operator==(const Zoom&) const = default;
};
struct PointerMove {
  int32_t x = 0;
  int32_t y = 0;
  bool operator==(const PointerMove&) const = default;
};
struct PointerClick {
  std::vector<std::string> modifiers;
  int32_t x = 0;
  int32_t y = 0;
  std::string button;
  uint32_t count = 0;
  bool operator==(const PointerClick&) const = default;
};
struct PointerScroll {
  int32_t x = 0;
  int32_t y = 0;
  double dx = 0;
  double dy = 0;
  bool operator==(const PointerScroll&) const = default;
};
struct PointerDrag {
  int32_t from_x = 0;
  int32_t from_y = 0;
  int32_t to_x = 0;
  int32_t to_y = 0;
  bool operator==(const PointerDrag&) const = default;
};
struct LeftMouseDown {
  bool operator==(const LeftMouseDown&) const = default;
};
struct LeftMouseUp {
  bool operator==(const LeftMouseUp&) const = default;
};
struct KeySequence {
  std::string keys;
  std::optional<uint32_t> repeat;
  bool operator==(const KeySequence&) const = default;
};
struct Type {
  std::string text;
  uint64_t delay_ms = 0;
  bool operator==(const Type&) const = default;
};
struct HoldKey {
  std::vector<std::string> keys;
  uint64_t duration_ms = 0;
  bool operator==(const HoldKey&) const = default;
};
struct SessionStart {
  bool foreground = false;
  bool operator==(const SessionStart&) const = default;
};
struct SessionEnd {
  bool operator==(const SessionEnd&) const = default;
};

}  // namespace cli

using CliCommand =
    std::variant<cli::Doctor, cli::Screens, cli::Windows, cli::CursorPosition, cli::FrontmostApp,
                 cli::AppUnderPoint, cli::ActivateWindow, cli::Screenshot, cli::Zoom,
                 cli::PointerMove, cli::PointerClick, cli::PointerScroll, cli::PointerDrag,
                 cli::LeftMouseDown, cli::LeftMouseUp, cli::KeySequence, cli::Type, cli::HoldKey,
                 cli::SessionStart, cli::SessionEnd>;

struct Cli {
  CliCommand command;
  bool operator==(const Cli&) const = default;
};

// The command definition.

enum class ValueKind { I32, U32, U64, F64, Text, Flag };

// Written with designated initialisers, so that every flag an option sets is named where it is.
struct OptionDef {
  std::string_view name;  // long name without the dashes
  std::string_view id;    // field name; in capitals it is the value name shown in help
  ValueKind kind = ValueKind::Text;
  bool required = false;
  bool repeatable = false;                                 // each occurrence adds one value
  std::optional<std::string> default_text = std::nullopt;  // parsed like a given value when absent
  bool allow_hyphen_value = false;  // the next argument is the value, whatever it is
};

struct SubcommandDef {
  std::string_view name;
  std::string_view about;
  std::vector<OptionDef> options;
};

struct CliDef {
  std::string_view name;
  std::string_view version;
  std::string_view about;
  std::vector<SubcommandDef> subcommands;  // in `CliCommand` order
};

// The texts of the typed defaults, formed on first use and kept.
const std::string& default_scroll_delta();
const std::string& default_delay_ms();
const std::string& default_foreground();
const std::string& default_count();

CliDef build_cli();

// Parsing.

using ArgValue = std::variant<int32_t, uint32_t, uint64_t, double, std::string, bool>;

// The chosen subcommand with every value by argument id, defaults filled in.
struct Matches {
  size_t subcommand = 0;  // index into CliDef::subcommands
  std::map<std::string, std::vector<ArgValue>, std::less<>> values;
};

// A parse that ends the process: help, version or a usage error.
struct ParseExit {
  int status = 0;
  bool to_stderr = false;
  std::string text;

  // Writes the text and exits with the status.
  [[noreturn]] void exit() const;
};

inline constexpr int EXIT_CODE_USAGE = 2;

// A text as messages show it: one line of UTF-8 that a terminal only displays, with invalid
// bytes as U+FFFD and control characters as \u001b-style escapes.
std::string printable(std::string_view text);

// `args` holds the process arguments, the program path first.
std::variant<Matches, ParseExit> parse_args(const CliDef& def,
                                            const std::vector<std::string>& args);

// Cannot fail on matches from `parse_args` with the same definition.
Cli cli_from_matches(const Matches& matches);

// build_cli, parse_args and cli_from_matches in one step.
std::variant<Cli, ParseExit> parse_cli(const std::vector<std::string>& args);

}  // namespace paneweld
