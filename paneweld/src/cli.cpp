/*
 * Defines paneweld's command line as data, parses the arguments against it, and turns the result
 * into a typed command. build_cli lists each subcommand with its options. parse_args handles
 * top-level help and version, the help subcommand, and real subcommands, whose long options
 * parse_subcommand reads into Matches keyed by option id before adding defaults and reporting
 * missing required options. Each usage error is built through a Scope, which supplies that
 * context's usage line, help hint and spelling suggestions, and help texts come from the same
 * definitions. cli_from_matches picks a builder by subcommand index, so the builder table must
 * follow the definition's order.
 */
#include "cli.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "env.h"
#include "json/utf8.h"
#include "write_all.h"

namespace paneweld {

// ---------------------------------------------------------------------------------------------
// The definition.

const std::string& default_scroll_delta() {
  // Defaults are stored as text and parsed like typed values, so this is printed with to_chars,
  // whose shortest form of 0.0 reads back as exactly 0.0.
  static const std::string text = [] {
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, 0.0);
    return std::string(buf, r.ptr);
  }();
  return text;
}

// Shown in help and parsed back as a U64, like a typed --delay-ms.
const std::string& default_delay_ms() {
  static const std::string text = std::to_string(uint64_t{12});
  return text;
}

// A Flag default must be "true" or "false", the only texts parse_value accepts for that kind.
const std::string& default_foreground() {
  static const std::string text = "false";
  return text;
}

// Parsed back as a U32 when --count is absent.
const std::string& default_count() {
  static const std::string text = std::to_string(uint32_t{1});
  return text;
}

namespace {

// A point's coordinate: required, and its value may be negative, so "--x -20" reads -20.
OptionDef coordinate(std::string_view name, std::string_view id) {
  // allow_hyphen_value lets the next argument be taken as the value even when it begins with '-'.
  return {
      .name = name, .id = id, .kind = ValueKind::I32, .required = true, .allow_hyphen_value = true};
}

}  // namespace

// The order of subcommands here is the index that kBuilders is read by, so adding or moving one
// means changing that table the same way.
CliDef build_cli() {
  using K = ValueKind;
  return CliDef{
      "paneweld",
      "0.1.0",
      "paneweld for Linux computer-use tooling.",
      {
          {"doctor", "Report Wayland environment, detected compositor, and advertised globals", {}},
          {"screens", "Enumerate screens (wl_output + xdg-output)", {}},
          {"windows", "Enumerate windows (foreign-toplevel)", {}},
          {"cursor-position",
           "Report the current global cursor position (unsupported on Wayland)",
           {}},
          {"frontmost-app", "Report the currently active (frontmost) app", {}},
          {"app-under-point",
           "Report the topmost app at a global point (best-effort; unsupported)",
           {coordinate("x", "x"), coordinate("y", "y")}},
          {"activate-window",
           "Activate (raise + focus) a window by id",
           {{.name = "window", .id = "window", .kind = K::Text, .required = true}}},
          {"screenshot",
           "Capture a full monitor and return an executor-style screenshot",
           {{.name = "display", .id = "display", .kind = K::Text}}},
          {"zoom",
           "Capture a logical region within a display and return an executor-style zoom image",
           {{.name = "display", .id = "display", .kind = K::Text},
            coordinate("x", "x"),
            coordinate("y", "y"),
            {.name = "w", .id = "w", .kind = K::I32, .required = true},
            {.name = "h", .id = "h", .kind = K::I32, .required = true}}},
          {"pointer-move",
           "Move the pointer to a global point",
           {coordinate("x", "x"), coordinate("y", "y")}},
          {"pointer-click",
           "Click at a global point",
           {{.name = "modifier", .id = "modifiers", .kind = K::Text, .repeatable = true},
            coordinate("x", "x"),
            coordinate("y", "y"),
            {.name = "button", .id = "button", .kind = K::Text, .default_text = "left"},
            {.name = "count", .id = "count", .kind = K::U32, .default_text = default_count()}}},
          {"pointer-scroll",
           "Scroll at a global point",
           {coordinate("x", "x"),
            coordinate("y", "y"),
            {.name = "dx",
             .id = "dx",
             .kind = K::F64,
             .default_text = default_scroll_delta(),
             .allow_hyphen_value = true},
            {.name = "dy",
             .id = "dy",
             .kind = K::F64,
             .default_text = default_scroll_delta(),
             .allow_hyphen_value = true}}},
          {"pointer-drag",
           "Drag between two global points with the left button",
           {coordinate("from-x", "from_x"), coordinate("from-y", "from_y"),
            coordinate("to-x", "to_x"), coordinate("to-y", "to_y")}},
          {"left-mouse-down", "Press and hold the left mouse button until explicitly released", {}},
          {"left-mouse-up", "Release the left mouse button if it is currently held", {}},
          {"key-sequence",
           "Send an executor-style key sequence such as `ctrl+c`",
           {{.name = "keys", .id = "keys", .kind = K::Text, .required = true},
            {.name = "repeat", .id = "repeat", .kind = K::U32}}},
          {"type",
           "Type text as individual key events",
           {{.name = "text", .id = "text", .kind = K::Text, .required = true},
            {.name = "delay-ms",
             .id = "delay_ms",
             .kind = K::U64,
             .default_text = default_delay_ms()}}},
          {"hold-key",
           "Hold one or more keys for a fixed duration in milliseconds",
           {{.name = "key", .id = "keys", .kind = K::Text, .required = true, .repeatable = true},
            {.name = "duration-ms", .id = "duration_ms", .kind = K::U64, .required = true}}},
          {"session-start",
           "Begin a session lock. On Wayland this is a no-op that reports success",
           {{.name = "foreground",
             .id = "foreground",
             .kind = K::Flag,
             .default_text = default_foreground()}}},
          {"session-end",
           "End a session lock. On Wayland this is a no-op that reports success",
           {}},
      }};
}

// ---------------------------------------------------------------------------------------------
// Values.

namespace {

// Decimal digits only, at most `max`.
std::optional<uint64_t> parse_digits(std::string_view s, uint64_t max) {
  // An empty string, or "+" after parse_unsigned strips the sign, has no digits and is refused.
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    unsigned d = static_cast<unsigned>(c - '0');
    // Overflow check before multiplying: v × 10 + d ≤ max exactly when v ≤ (max − d) / 10. With
    // max 4294967295 and v 429496729, d 5 passes (limit 429496729), while d 6 fails (limit
    // 429496728).
    if (v > (max - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::optional<uint64_t> parse_unsigned(std::string_view s, uint64_t max) {
  // A leading '+' is accepted; a '-' is left in place and fails as a non-digit, so "-1" is
  // refused.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  return parse_digits(s, max);
}

std::optional<int32_t> parse_i32(std::string_view s) {
  // The limit is one larger when negative, so "-2147483648" is read while "2147483648" is refused.
  bool negative = !s.empty() && s.front() == '-';
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) s.remove_prefix(1);
  uint64_t limit = negative ? uint64_t{1} << 31 : (uint64_t{1} << 31) - 1;
  auto magnitude = parse_digits(s, limit);
  if (!magnitude) return std::nullopt;
  // Negated in 64 bits, so a magnitude of 2147483648 becomes INT32_MIN without overflowing.
  return static_cast<int32_t>(negative ? -static_cast<int64_t>(*magnitude)
                                       : static_cast<int64_t>(*magnitude));
}

// Folds ASCII letters only; strings of different lengths never match.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    return lower(x) == lower(y);
  });
}

// Decimal notation with optional sign, fraction and exponent, or inf/infinity/nan.
std::optional<double> parse_f64(std::string_view text) {
  // The unstripped text is kept for strtod, which reads the sign itself.
  std::string_view s = text;
  bool negative = !s.empty() && s.front() == '-';
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) s.remove_prefix(1);
  // Any case and either sign: "-INF", "+Infinity" and "inf" all match.
  if (equals_ignoring_case(s, "inf") || equals_ignoring_case(s, "infinity"))
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  // The sign of a NaN is kept, so "-nan" gives a NaN with its sign bit set.
  if (equals_ignoring_case(s, "nan"))
    return std::copysign(std::numeric_limits<double>::quiet_NaN(), negative ? -1.0 : 1.0);

  auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  size_t i = 0, digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++digits;
  }
  // At least one digit on either side of the point: ".5" and "5." pass, "." and "" do not.
  if (digits == 0) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exponent_start = i;
    while (i < s.size() && is_digit(s[i])) ++i;
    // An exponent needs digits: "1e" and "1e+" are refused, "1e-3" is read.
    if (i == exponent_start) return std::nullopt;
  }
  // Anything left over, such as "1.5x" or a trailing space, refuses the whole text.
  if (i != s.size()) return std::nullopt;
  // The grammar is checked; strtod does the correctly rounded conversion, and overflow
  // and underflow give infinity and zero as they should.
  std::string copy(text);
  // The copy supplies the terminating null that strtod needs.
  return std::strtod(copy.c_str(), nullptr);
}

std::optional<ArgValue> parse_value(ValueKind kind, std::string_view text) {
  // UTF-8 validity is checked for every kind, Text included, before any grammar.
  if (!valid_utf8(text)) return std::nullopt;
  switch (kind) {
    case ValueKind::I32:
      if (auto v = parse_i32(text)) return *v;
      return std::nullopt;
    case ValueKind::U32:
      if (auto v = parse_unsigned(text, std::numeric_limits<uint32_t>::max()))
        return static_cast<uint32_t>(*v);
      return std::nullopt;
    case ValueKind::U64:
      if (auto v = parse_unsigned(text, std::numeric_limits<uint64_t>::max())) return *v;
      return std::nullopt;
    case ValueKind::F64:
      if (auto v = parse_f64(text)) return *v;
      return std::nullopt;
    case ValueKind::Text:
      return std::string(text);
    case ValueKind::Flag:
      // Only these exact lowercase texts; "True" or "1" are refused.
      if (text == "true") return true;
      if (text == "false") return false;
      return std::nullopt;
  }
  return std::nullopt;
}

// The ranges given here are the same limits the parsers above enforce.
const char* expected_text(ValueKind kind) {
  switch (kind) {
    case ValueKind::I32:
      return "an integer from -2147483648 to 2147483647";
    case ValueKind::U32:
      return "an integer from 0 to 4294967295";
    case ValueKind::U64:
      return "an integer from 0 to 18446744073709551615";
    case ValueKind::F64:
      return "a number such as 2, -2.5, 1e3 or inf";
    case ValueKind::Text:
      return "text";
    case ValueKind::Flag:
      return "true or false";
  }
  return "";
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Texts.

// Arguments are bytes and may carry anything; a message must stay one line of UTF-8 that a
// terminal only shows. Invalid bytes show as U+FFFD, control characters (C0, DEL and C1)
// as \u escapes.
std::string printable(std::string_view s) {
  // Valid text keeps its size, so the reserve covers it; replacements and escapes may grow it
  // further.
  std::string out;
  out.reserve(s.size());
  const char* p = s.data();
  const char* end = p + s.size();
  while (p < end) {
    size_t len = json::utf8_sequence(p, end);
    // A zero length marks an invalid sequence; only one byte is skipped, so two stray bytes give
    // two replacement characters.
    if (len == 0) {
      out += "\xef\xbf\xbd";  // each invalid byte on its own
      ++p;
      continue;
    }
    char32_t c = json::utf8_code_point(p, len);
    if (c < 0x20 || (c >= 0x7f && c < 0xa0)) {
      constexpr char kHex[] = "0123456789abcdef";
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    } else {
      // Any other valid sequence is copied as its original bytes.
      out.append(p, len);
    }
    p += len;
  }
  return out;
}

namespace {

// The placeholder comes from the id, not the name, upper-cased in ASCII: id "from_x" gives FROM_X.
std::string value_name(const OptionDef& o) {
  std::string name(o.id);
  for (char& c : name) c = c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c;
  return name;
}

// "--x <X>" or "--foreground".
std::string option_label(const OptionDef& o) {
  std::string label = "--" + std::string(o.name);
  // Flags take no value, so their label has no placeholder.
  if (o.kind != ValueKind::Flag) label += " <" + value_name(o) + ">";
  return label;
}

std::string top_usage(const CliDef& def) {
  return "Usage: " + std::string(def.name) + " <SUBCOMMAND> [OPTIONS]\n";
}

std::string subcommand_usage(const CliDef& def, const SubcommandDef& sub) {
  std::string line = "Usage: " + std::string(def.name) + " " + std::string(sub.name);
  for (const OptionDef& o : sub.options) {
    line += ' ';
    // Optional options are bracketed and repeatable ones followed by "...", as in "[--modifier
    // <MODIFIERS>]...".
    line += o.required ? option_label(o) : "[" + option_label(o) + "]";
    if (o.repeatable) line += "...";
  }
  return line + "\n";
}

std::string help_usage(const CliDef& def) {
  return "Usage: " + std::string(def.name) + " help [SUBCOMMAND]\n";
}

std::string option_description(const OptionDef& o) {
  std::string text;
  switch (o.kind) {
    case ValueKind::I32:
      text = "integer";
      break;
    case ValueKind::U32:
    case ValueKind::U64:
      text = "integer, 0 or more";
      break;
    case ValueKind::F64:
      text = "number";
      break;
    case ValueKind::Text:
      text = "text";
      break;
    case ValueKind::Flag:
      return "flag";
  }
  // Suffixes follow in this order, as in "integer, 0 or more [default: 1]".
  if (o.required) text += ", required";
  if (o.repeatable) text += ", repeatable";
  if (o.default_text) text += " [default: " + *o.default_text + "]";
  return text;
}

// Rows of "  label  description", the descriptions lined up.
std::string table(const std::vector<std::pair<std::string, std::string>>& rows) {
  // Labels are padded to the longest, plus two spaces: with labels of 6 and 10 characters, the
  // shorter gets 6 spaces and the longer 2.
  size_t width = 0;
  for (const auto& [label, _] : rows) width = std::max(width, label.size());
  std::string out;
  for (const auto& [label, text] : rows) {
    out += "  " + label + std::string(width - label.size() + 2, ' ') + text + "\n";
  }
  return out;
}

const char* kHelpAbout = "Show the help of paneweld or of one subcommand";

// The help subcommand is listed after the defined ones, as it is not part of CliDef.
std::string top_help(const CliDef& def) {
  std::string out = std::string(def.about) + "\n\n" + top_usage(def) + "       " +
                    std::string(def.name) + " help [SUBCOMMAND]\n\nSubcommands:\n";
  std::vector<std::pair<std::string, std::string>> rows;
  for (const SubcommandDef& sub : def.subcommands) rows.emplace_back(sub.name, sub.about);
  rows.emplace_back("help", kHelpAbout);
  out += table(rows);
  out += "\nOptions:\n";
  out += table({{"-h, --help", "Show this help"}, {"-V, --version", "Show the version"}});
  out += "\nRun '" + std::string(def.name) +
         " help <SUBCOMMAND>' to see the options of a subcommand.\n";
  return out;
}

std::string subcommand_help(const CliDef& def, const SubcommandDef& sub) {
  std::string out = std::string(sub.about) + "\n\n" + subcommand_usage(def, sub) + "\nOptions:\n";
  std::vector<std::pair<std::string, std::string>> rows;
  // Long options are indented past "-h, " so that the dashes line up.
  for (const OptionDef& o : sub.options)
    rows.emplace_back("    " + option_label(o), option_description(o));
  // Unindented, so its "--help" lines up with the indented long options above.
  rows.emplace_back("-h, --help", "Show this help");
  return out + table(rows);
}

std::string help_help(const CliDef& def) {
  return std::string(kHelpAbout) + "\n\n" + help_usage(def) + "\nOptions:\n" +
         table({{"-h, --help", "Show this help"}});
}

// Edit distance with adjacent transpositions counted as one edit.
size_t edit_distance(std::string_view a, std::string_view b) {
  // A full (|a|+1) × (|b|+1) table; row and column zero count pure deletions and insertions.
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      // A swapped adjacent pair costs one edit: "scerens" is 1 from "screens", not 2.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[a.size()][b.size()];
}

// The closest candidate, when it is close enough to be what the user meant: a few edits
// away for its length, or the typed word is the start of it. Never the typed name itself,
// and nothing for a name that is all dashes.
std::optional<std::string> suggestion(std::string_view typed,
                                      const std::vector<std::string>& candidates) {
  // Leading dashes are stripped only for the length limit and the prefix test; distances are
  // measured on the full texts.
  auto bare = [](std::string_view s) {
    while (!s.empty() && s.front() == '-') s.remove_prefix(1);
    return s;
  };
  std::string_view word = bare(typed);
  // Nothing is suggested for "-", "--" and the like.
  if (word.empty()) return std::nullopt;
  // Allowed edits grow with the word: "zom" allows 1, "scren" 2, "screensht" 3.
  size_t limit = word.size() <= 3 ? 1 : word.size() <= 6 ? 2 : 3;
  std::optional<std::string> best;
  size_t best_distance = std::numeric_limits<size_t>::max();
  for (const std::string& c : candidates) {
    // A candidate equal to what was typed is never offered back.
    if (c == typed) continue;
    size_t distance = edit_distance(typed, c);
    // A prefix also counts: "--disp" is 3 edits from "--display", over its limit of 2, yet is
    // suggested; a one-letter word is too short for the prefix test.
    bool close = distance <= limit || (word.size() >= 2 && bare(c).starts_with(word));
    // Strict less-than, so of equally close candidates the first in list order wins.
    if (close && distance < best_distance) {
      best = c;
      best_distance = distance;
    }
  }
  return best;
}

std::string quoted(std::string_view s) {
  return "'" + printable(s) + "'";
}

std::string did_you_mean(const std::optional<std::string>& s) {
  return s ? " (did you mean " + quoted(*s) + "?)" : "";
}

// Where a usage error happened: the top level, a subcommand or `help`. Each has its own
// usage line, its own help to point to, and its own flags and options.
struct Scope {
  const CliDef& def;
  std::string command;                 // empty at the top level
  std::string usage;                   // the usage line with its line end
  std::vector<std::string> flags;      // the parser's own: -h, --help and, on top, -V, --version
  std::vector<std::string> suggested;  // the long names a misspelt option may have meant

  // Exit code EXIT_CODE_USAGE to stderr, e.g. "paneweld zoom: <message>", the usage line, then
  // "Try 'paneweld zoom --help' for more information."
  ParseExit error(const std::string& message) const {
    std::string name(def.name);
    std::string where = command.empty() ? name : name + " " + command;
    return {EXIT_CODE_USAGE, true,
            name + ": " + message + "\n" + usage + "Try '" + where +
                " --help' for more information.\n"};
  }
};

Scope top_scope(const CliDef& def) {
  // Only the long forms are suggested, since a short flag is too short for a useful guess.
  return {def, "", top_usage(def), {"-h", "--help", "-V", "--version"}, {"--help", "--version"}};
}

Scope subcommand_scope(const CliDef& def, const SubcommandDef& sub) {
  Scope scope{def, std::string(sub.name), subcommand_usage(def, sub), {"-h", "--help"}, {"--help"}};
  // The subcommand's long options are suggestion candidates too, written with their dashes as a
  // user would type them.
  for (const OptionDef& o : sub.options) scope.suggested.push_back("--" + std::string(o.name));
  return scope;
}

Scope help_scope(const CliDef& def) {
  return {def, "help", help_usage(def), {"-h", "--help"}, {"--help"}};
}

ParseExit takes_no_value(const Scope& scope, std::string_view name, std::string_view given) {
  return scope.error("option " + quoted(name) + " takes no value (given " + quoted(given) + ")");
}

// An argument that begins with "-" and names none of the scope's options.
ParseExit not_an_option(const Scope& scope, std::string_view arg) {
  // "--" would end the options, but no command takes anything after them.
  if (arg == "--") return scope.error("'--' is not accepted (there are no positional arguments)");
  // A flag given a value, such as "--help=yes" or top-level "--version=1", gets the more precise
  // "takes no value" message.
  std::string_view name = arg.substr(0, arg.find('='));
  if (name.size() < arg.size() && std::ranges::find(scope.flags, name) != scope.flags.end())
    return takes_no_value(scope, name, arg);
  // The suggestion is made from the part before '=', so "--dispaly=x" can still lead to
  // "--display".
  return scope.error("unknown option " + quoted(arg) +
                     did_you_mean(suggestion(name, scope.suggested)));
}

// Help and version texts go to stdout with status 0.
ParseExit show(std::string text) {
  return {0, false, std::move(text)};
}

bool is_help(std::string_view arg) {
  return arg == "-h" || arg == "--help";
}

// A separate argument read as an option rather than as a value.
bool looks_like_option(std::string_view arg) {
  // A lone "-" is not an option and is read as an argument.
  return arg.size() > 1 && arg.front() == '-';
}

const SubcommandDef* find_subcommand(const CliDef& def, std::string_view name) {
  for (const SubcommandDef& sub : def.subcommands)
    if (sub.name == name) return &sub;
  return nullptr;
}

// The option of `sub` with this long name, if any.
const OptionDef* find_option(const SubcommandDef& sub, std::string_view name) {
  for (const OptionDef& o : sub.options)
    if (o.name == name) return &o;
  return nullptr;
}

std::vector<std::string> subcommand_names(const CliDef& def) {
  std::vector<std::string> names;
  for (const SubcommandDef& sub : def.subcommands) names.emplace_back(sub.name);
  // "help" is a suggestion candidate, though it is not in CliDef.
  names.emplace_back("help");
  return names;
}

ParseExit unknown_subcommand(const Scope& scope, std::string_view name) {
  return scope.error("unknown subcommand " + quoted(name) +
                     did_you_mean(suggestion(name, subcommand_names(scope.def))));
}

// `help [SUBCOMMAND]` reads its arguments as any subcommand does: -h or --help shows its
// own help wherever it stands, and its errors show its own usage line.
std::variant<Matches, ParseExit> parse_help_subcommand(const CliDef& def,
                                                       const std::vector<std::string>& args) {
  const Scope scope = help_scope(def);
  std::optional<std::string> text;
  // args[0] is the program and args[1] is "help", so reading starts at index 2.
  for (size_t i = 2; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // -h or --help anywhere, even after a subcommand name, shows help's own help.
    if (is_help(arg)) return show(help_help(def));
    if (looks_like_option(arg)) return not_an_option(scope, arg);
    // Only one subcommand name is accepted; a second one is rejected.
    if (i > 2) return scope.error("unexpected argument " + quoted(arg));
    if (arg == "help") {
      text = help_help(def);
    } else if (const SubcommandDef* sub = find_subcommand(def, arg)) {
      text = subcommand_help(def, *sub);
    } else {
      return unknown_subcommand(scope, arg);
    }
  }
  // With no argument, the top-level help is shown.
  return show(text ? *text : top_help(def));
}

std::variant<Matches, ParseExit> parse_subcommand(const CliDef& def, size_t index,
                                                  const std::vector<std::string>& args) {
  // index was found by parse_args, which matched the name against this table.
  const SubcommandDef& sub = def.subcommands[index];
  const Scope scope = subcommand_scope(def, sub);
  Matches matches{index, {}};
  auto fail = [&](const std::string& message) { return scope.error(message); };

  for (size_t i = 2; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (is_help(arg)) return show(subcommand_help(def, sub));
    // Reached for anything that is not a "--name" form: single-dash words and "--" go to
    // not_an_option, and a bare word matching an option name hints at it, so "zoom x" suggests
    // '--x'.
    if (!arg.starts_with("--") || arg.size() == 2) {
      if (looks_like_option(arg)) return not_an_option(scope, arg);
      std::optional<std::string> as_option;
      for (const OptionDef& o : sub.options)
        if (o.name == arg) as_option = "--" + std::string(o.name);
      return fail("unexpected argument " + quoted(arg) + did_you_mean(as_option));
    }

    // The argument is "--name" or "--name=value"; the name is the text before the first '='.
    std::string_view body = std::string_view(arg).substr(2);
    size_t eq = body.find('=');
    std::string_view name = body.substr(0, eq);
    const OptionDef* option = find_option(sub, name);
    if (!option) return not_an_option(scope, arg);
    const std::string label = quoted(option_label(*option));

    std::string value;
    if (option->kind == ValueKind::Flag) {
      // A flag takes no "=value"; its presence alone stores "true".
      if (eq != std::string_view::npos) return takes_no_value(scope, option_label(*option), arg);
      value = "true";
    } else if (eq != std::string_view::npos) {
      // After '=' anything is the value, including an empty string or text starting with '-'.
      value = body.substr(eq + 1);
    } else if (i + 1 < args.size() &&
               (option->allow_hyphen_value || !looks_like_option(args[i + 1]))) {
      value = args[++i];
    } else if (i + 1 < args.size()) {
      const std::string& next = args[i + 1];
      // A help flag where a value was expected still shows the subcommand's help.
      if (is_help(next)) return show(subcommand_help(def, sub));
      // A forgotten value before the next option needs no hint; a value that merely
      // begins with '-' does.
      if (next.starts_with("--") &&
          find_option(sub, std::string_view(next).substr(2, next.find('=') - 2)))
        return fail("option " + label + " needs a value");
      // The next argument began with '-' and names no option, so it may be a real value: "--button
      // -x" is told to write '--button=-x'.
      return fail("option " + label + " needs a value (write " +
                  quoted("--" + std::string(name) + "=" + next) +
                  " for a value that begins with '-')");
    } else {
      // The option was the last argument.
      return fail("option " + label + " needs a value");
    }

    // The slot is created here if absent; a second value for a non-repeatable option is refused.
    auto& slot = matches.values[std::string(option->id)];
    if (!slot.empty() && !option->repeatable)
      return fail("option " + label + " was given more than once");
    // Parsed before storing, so only typed values of the option's kind enter Matches.
    std::optional<ArgValue> parsed = parse_value(option->kind, value);
    if (!parsed) {
      // The reason says whether the bytes were not UTF-8 or the text broke the kind's grammar.
      std::string why = valid_utf8(value) ? std::string("expected ") + expected_text(option->kind)
                                          : std::string("not valid UTF-8");
      return fail("invalid value " + quoted(value) + " for " + label + ": " + why);
    }
    slot.push_back(std::move(*parsed));
  }

  std::string missing;
  size_t missing_count = 0;
  // Checked in definition order, so zoom with nothing given lists "--x <X>, --y <Y>, --w <W>, --h
  // <H>".
  for (const OptionDef& o : sub.options) {
    auto it = matches.values.find(o.id);
    // A slot with no values counts as absent.
    bool present = it != matches.values.end() && !it->second.empty();
    if (present) continue;
    if (o.required) {
      missing += (missing_count++ ? ", " : "") + option_label(o);
    } else if (o.default_text) {
      // Defaults go through the same value parser as given values.
      matches.values[std::string(o.id)].push_back(*parse_value(o.kind, *o.default_text));
    }
  }
  // Singular or plural wording to match the count.
  if (missing_count == 1) return fail("missing required option: " + missing);
  if (missing_count > 1) return fail("missing required options: " + missing);
  return matches;
}

}  // namespace

// The result of the write is ignored; the process exits with status either way.
void ParseExit::exit() const {
  (void)write_all(to_stderr ? STDERR_FILENO : STDOUT_FILENO, text);
  std::exit(status);
}

std::variant<Matches, ParseExit> parse_args(const CliDef& def,
                                            const std::vector<std::string>& args) {
  // With no subcommand the top help goes to stderr with the usage exit code, as an error would.
  if (args.size() < 2) return ParseExit{EXIT_CODE_USAGE, true, top_help(def)};
  const std::string& first = args[1];
  // -h and -V are read only as the first argument; after a subcommand, -V is an unknown option.
  if (is_help(first)) return show(top_help(def));
  if (first == "-V" || first == "--version")
    return show(std::string(def.name) + " " + std::string(def.version) + "\n");
  // "help" is checked before the table, which does not list it.
  if (first == "help") return parse_help_subcommand(def, args);
  for (size_t i = 0; i < def.subcommands.size(); ++i)
    if (def.subcommands[i].name == first) return parse_subcommand(def, i, args);
  // An unknown word starting with '-' is reported as an option, any other as a subcommand, each
  // with its own suggestions.
  if (looks_like_option(first)) return not_an_option(top_scope(def), first);
  return unknown_subcommand(top_scope(def), first);
}

// ---------------------------------------------------------------------------------------------
// The parsed form.

namespace {

// Only for ids that parse_subcommand always fills: required options and those with a default.
template <class T>
const T& one(const Matches& m, std::string_view id) {
  // T must be the alternative the option's kind produces: I32 gives int32_t, U32 uint32_t, U64
  // uint64_t, F64 double, Text std::string, Flag bool.
  return std::get<T>(m.values.find(id)->second.front());
}

template <class T>
std::optional<T> maybe(const Matches& m, std::string_view id) {
  // For optional options without a default, such as display and repeat, which may have no values.
  auto it = m.values.find(id);
  if (it == m.values.end() || it->second.empty()) return std::nullopt;
  return std::get<T>(it->second.front());
}

template <class T>
std::vector<T> all(const Matches& m, std::string_view id) {
  // An empty vector when the repeatable option never appeared.
  std::vector<T> out;
  if (auto it = m.values.find(id); it != m.values.end())
    for (const ArgValue& v : it->second) out.push_back(std::get<T>(v));
  return out;
}

using Builder = CliCommand (*)(const Matches&);

// One builder per subcommand, in table order.
constexpr Builder kBuilders[] = {
    [](const Matches&) -> CliCommand { return cli::Doctor{}; },
    [](const Matches&) -> CliCommand { return cli::Screens{}; },
    [](const Matches&) -> CliCommand { return cli::Windows{}; },
    [](const Matches&) -> CliCommand { return cli::CursorPosition{}; },
    [](const Matches&) -> CliCommand { return cli::FrontmostApp{}; },
    [](const Matches& m) -> CliCommand {
      return cli::AppUnderPoint{one<int32_t>(m, "x"), one<int32_t>(m, "y")};
    },
    [](const Matches& m) -> CliCommand {
      return cli::ActivateWindow{one<std::string>(m, "window")};
    },
    [](const Matches& m) -> CliCommand {
      return cli::Screenshot{maybe<std::string>(m, "display")};
    },
    [](const Matches& m) -> CliCommand {
      return cli::Zoom{maybe<std::string>(m, "display"), one<int32_t>(m, "x"), one<int32_t>(m, "y"),
                       one<int32_t>(m, "w"), one<int32_t>(m, "h")};
    },
    [](const Matches& m) -> CliCommand {
      return cli::PointerMove{one<int32_t>(m, "x"), one<int32_t>(m, "y")};
    },
    [](const Matches& m) -> CliCommand {
      return cli::PointerClick{all<std::string>(m, "modifiers"), one<int32_t>(m, "x"),
                               one<int32_t>(m, "y"), one<std::string>(m, "button"),
                               one<uint32_t>(m, "count")};
    },
    [](const Matches& m) -> CliCommand {
      return cli::PointerScroll{one<int32_t>(m, "x"), one<int32_t>(m, "y"), one<double>(m, "dx"),
                                one<double>(m, "dy")};
    },
    [](const Matches& m) -> CliCommand {
      return cli::PointerDrag{one<int32_t>(m, "from_x"), one<int32_t>(m, "from_y"),
                              one<int32_t>(m, "to_x"), one<int32_t>(m, "to_y")};
    },
    [](const Matches&) -> CliCommand { return cli::LeftMouseDown{}; },
    [](const Matches&) -> CliCommand { return cli::LeftMouseUp{}; },
    [](const Matches& m) -> CliCommand {
      return cli::KeySequence{one<std::string>(m, "keys"), maybe<uint32_t>(m, "repeat")};
    },
    [](const Matches& m) -> CliCommand {
      return cli::Type{one<std::string>(m, "text"), one<uint64_t>(m, "delay_ms")};
    },
    [](const Matches& m) -> CliCommand {
      return cli::HoldKey{all<std::string>(m, "keys"), one<uint64_t>(m, "duration_ms")};
    },
    [](const Matches& m) -> CliCommand { return cli::SessionStart{one<bool>(m, "foreground")}; },
    [](const Matches&) -> CliCommand { return cli::SessionEnd{}; },
};
// Checks only that there are as many builders as CliCommand alternatives; the order must still
// match the subcommand table.
static_assert(std::size(kBuilders) == std::variant_size_v<CliCommand>);

}  // namespace

Cli cli_from_matches(const Matches& matches) {
  // matches.subcommand indexes the definition's table; help never gets here, since it always ends
  // in a ParseExit.
  return Cli{kBuilders[matches.subcommand](matches)};
}

std::variant<Cli, ParseExit> parse_cli(const std::vector<std::string>& args) {
  // The definition is built for each call and lives only for this parse.
  CliDef def = build_cli();
  auto parsed = parse_args(def, args);
  // Help, version and usage errors all return as a ParseExit for the caller to print and exit
  // with.
  if (auto* exit = std::get_if<ParseExit>(&parsed)) return std::move(*exit);
  return cli_from_matches(std::get<Matches>(parsed));
}

}  // namespace paneweld
