// The command-line parser, run in-process over whole argument lists.
#include "cli.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <cmath>
#include <limits>

#include "json/utf8.h"

namespace paneweld {
namespace {

// Prepends "paneweld" as the program name so each case lists only the arguments after it. The
// vector is taken by value, so the insert never touches the caller's list. The result is either a
// parsed Cli or a ParseExit that carries text, an exit status and a stream choice.
std::variant<Cli, ParseExit> parse(std::vector<std::string> args) {
  args.insert(args.begin(), "paneweld");
  return parse_cli(args);
}

// Brackets each argument so empty strings, spaces and tabs stay visible in failure output;
// {"type", "--text", ""} prints "[type] [--text] [] ".
std::string describe(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) out += "[" + a + "] ";
  return out;
}

// One command line paired with the exact CliCommand alternative it must produce. The cases are
// compared with EXPECT_EQ, so each alternative needs an operator==.
struct Accepted {
  std::vector<std::string> args;
  CliCommand expected;
};

// Pins what the parser accepts. Options may come in any order, in "--name value" or "--name=value"
// form. Integers parse at their type's extremes (int32, uint32, uint64). Omitted options take
// their defaults (button "left", count 1, delay 12, foreground false). Repeatable options collect
// their values in the order given.
TEST(CliParse, AcceptedCommandLines) {
  // Written through numeric_limits because the literal -2147483648 is unary minus applied to
  // 2147483648, which does not fit in an int and takes a wider type.
  constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
  // "--w=-5" is accepted here while "--w -5" is refused in UsageErrors, so '=' is the way to pass
  // a value that starts with '-'. PointerScroll is laid out {x, y, dx, dy}, as the "--dy -2.5 --dx
  // 1e2" case shows. 1e400 overflows to infinity and -1e-400 underflows to negative zero, which ==
  // cannot tell from 0.0.
  const Accepted cases[] = {
      {{"pointer-move", "--x", "-10", "--y", "-20"}, cli::PointerMove{-10, -20}},
      {{"pointer-move", "--y", "2147483647", "--x", "-2147483648"},
       cli::PointerMove{kMin, 2147483647}},
      // A plus sign is allowed; leading zeros are decimal, never octal.
      {{"pointer-move", "--x", "+5", "--y", "010"}, cli::PointerMove{5, 10}},
      {{"pointer-move", "--x=-0", "--y=+0"}, cli::PointerMove{0, 0}},
      {{"app-under-point", "--x", "5", "--y", "-5"}, cli::AppUnderPoint{5, -5}},
      {{"zoom", "--x", "0", "--y", "0", "--w=-5", "--h", "5"},
       cli::Zoom{std::nullopt, 0, 0, -5, 5}},
      {{"zoom", "--display", "DP-1", "--x", "1", "--y", "2", "--w", "3", "--h", "4"},
       cli::Zoom{"DP-1", 1, 2, 3, 4}},
      {{"pointer-click", "--x", "1", "--y", "2"}, cli::PointerClick{{}, 1, 2, "left", 1}},
      {{"pointer-click", "--x", "1", "--y", "2", "--count", "0"},
       cli::PointerClick{{}, 1, 2, "left", 0}},
      {{"pointer-click", "--x", "1", "--y", "2", "--count", "4294967295"},
       cli::PointerClick{{}, 1, 2, "left", 4294967295u}},
      // The button text is judged after connecting, not here.
      {{"pointer-click", "--x", "1", "--y", "2", "--button", "LEFT"},
       cli::PointerClick{{}, 1, 2, "LEFT", 1}},
      {{"pointer-click", "--modifier", "ctrl", "--x", "1", "--modifier", "shift", "--y", "2"},
       cli::PointerClick{{"ctrl", "shift"}, 1, 2, "left", 1}},
      {{"pointer-click", "--x", "1", "--y", "2", "--modifier", "ctrl,shift"},
       cli::PointerClick{{"ctrl,shift"}, 1, 2, "left", 1}},
      {{"pointer-scroll", "--x", "0", "--y", "0"}, cli::PointerScroll{0, 0, 0.0, 0.0}},
      {{"pointer-scroll", "--x", "0", "--y", "0", "--dy", "-2.5", "--dx", "1e2"},
       cli::PointerScroll{0, 0, 100.0, -2.5}},
      {{"pointer-scroll", "--x", "0", "--y", "0", "--dx", ".5", "--dy", "5."},
       cli::PointerScroll{0, 0, 0.5, 5.0}},
      {{"pointer-scroll", "--x", "0", "--y", "0", "--dx", "+1E-3", "--dy", "-1e+2"},
       cli::PointerScroll{0, 0, 0.001, -100.0}},
      {{"pointer-scroll", "--x", "0", "--y", "0", "--dx", "-INF", "--dy", "Infinity"},
       cli::PointerScroll{0, 0, -INFINITY, INFINITY}},
      {{"pointer-scroll", "--x", "0", "--y", "0", "--dx", "1e400", "--dy", "-1e-400"},
       cli::PointerScroll{0, 0, INFINITY, -0.0}},
      {{"pointer-drag", "--to-y", "-4", "--from-x", "-1", "--to-x", "3", "--from-y", "2"},
       cli::PointerDrag{-1, 2, 3, -4}},
      {{"activate-window", "--window", "42"}, cli::ActivateWindow{"42"}},
      {{"activate-window", "--window", "-"}, cli::ActivateWindow{"-"}},
      {{"screenshot"}, cli::Screenshot{std::nullopt}},
      {{"screenshot", "--display", ""}, cli::Screenshot{""}},
      {{"screenshot", "--display=HDMI-A-1"}, cli::Screenshot{"HDMI-A-1"}},
      {{"hold-key", "--key", "a", "--duration-ms", "500", "--key", "b"},
       cli::HoldKey{{"a", "b"}, 500}},
      {{"key-sequence", "--keys", "ctrl+c"}, cli::KeySequence{"ctrl+c", std::nullopt}},
      {{"key-sequence", "--keys", "-"}, cli::KeySequence{"-", std::nullopt}},
      {{"key-sequence", "--repeat", "+3", "--keys", "a"}, cli::KeySequence{"a", 3u}},
      {{"type", "--text=-x"}, cli::Type{"-x", 12}},
      {{"type", "--text", ""}, cli::Type{"", 12}},
      {{"type", "--text", "a b\tc"}, cli::Type{"a b\tc", 12}},
      {{"type", "--text", "h\xc3\xa9", "--delay-ms", "18446744073709551615"},
       cli::Type{"h\xc3\xa9", 18446744073709551615u}},
      // Only the first "=" separates the name from the value.
      {{"type", "--text=a=b"}, cli::Type{"a=b", 12}},
      {{"session-start"}, cli::SessionStart{false}},
      {{"session-start", "--foreground"}, cli::SessionStart{true}},
      {{"session-end"}, cli::SessionEnd{}},
  };
  // ASSERT ends the test at the first refused line and prints the parser's own message, so the
  // broken case is named directly.
  for (const Accepted& c : cases) {
    auto result = parse(c.args);
    ASSERT_TRUE(std::holds_alternative<Cli>(result))
        << describe(c.args) << "-> " << std::get<ParseExit>(result).text;
    // Compares the whole variant, so a wrong alternative fails as surely as a wrong field.
    EXPECT_EQ(std::get<Cli>(result).command, c.expected) << describe(c.args);
  }
}

// Covers what the table above cannot prove. -0.0 == 0.0 is true and NaN never equals itself, so
// the sign and the NaN are checked directly.
TEST(CliParse, NegativeZeroAndNanReachTheCommand) {
  // -1e-400 is below the smallest subnormal double, so it rounds to zero but keeps its minus sign.
  auto zero = parse({"pointer-scroll", "--x", "0", "--y", "0", "--dy", "-1e-400"});
  ASSERT_TRUE(std::holds_alternative<Cli>(zero));
  EXPECT_TRUE(std::signbit(std::get<cli::PointerScroll>(std::get<Cli>(zero).command).dy));

  // NaN is accepted in any letter case and with either sign. "nan(1)" is still refused, as
  // ValueGrammars shows.
  for (const char* nan : {"nan", "NaN", "-nan", "+NAN"}) {
    auto result = parse({"pointer-scroll", "--x", "0", "--y", "0", "--dx", nan});
    ASSERT_TRUE(std::holds_alternative<Cli>(result)) << nan;
    EXPECT_TRUE(std::isnan(std::get<cli::PointerScroll>(std::get<Cli>(result).command).dx)) << nan;
  }
}

// Every subcommand, given just its required options, becomes the variant at its position.
TEST(CliParse, SubcommandsMapToVariantsInTableOrder) {
  // Ties the order of the build_cli table to the order of the CliCommand alternatives: there is
  // one subcommand per alternative, and the size check enforces that count.
  CliDef def = build_cli();
  ASSERT_EQ(def.subcommands.size(), std::variant_size_v<CliCommand>);
  // The expected names in table order, which is also the order of the top-level help listing.
  const char* names[] = {"doctor",        "screens",         "windows",         "cursor-position",
                         "frontmost-app", "app-under-point", "activate-window", "screenshot",
                         "zoom",          "pointer-move",    "pointer-click",   "pointer-scroll",
                         "pointer-drag",  "left-mouse-down", "left-mouse-up",   "key-sequence",
                         "type",          "hold-key",        "session-start",   "session-end"};
  for (size_t i = 0; i < def.subcommands.size(); ++i) {
    const SubcommandDef& sub = def.subcommands[i];
    EXPECT_EQ(sub.name, names[i]);
    // Builds the shortest valid line for this subcommand: its name plus each required option.
    std::vector<std::string> args{std::string(sub.name)};
    for (const OptionDef& o : sub.options) {
      if (!o.required) continue;
      args.push_back("--" + std::string(o.name));
      // "a" satisfies any Text option. "1" parses as every integer and number kind used here,
      // including the unsigned ones.
      args.push_back(o.kind == ValueKind::Text ? "a" : "1");
    }
    auto result = parse(args);
    ASSERT_TRUE(std::holds_alternative<Cli>(result)) << describe(args);
    // An index equal to the table position shows that parse_cli picks the variant alternative by
    // position, not by name.
    EXPECT_EQ(std::get<Cli>(result).command.index(), i) << sub.name;
  }
}

// An argument list that must be refused, and the message it must print.
struct Rejected {
  std::vector<std::string> args;
  std::string message;  // the first line of stderr, after "paneweld: "
};

TEST(CliParse, UsageErrors) {
  const Rejected cases[] = {
      {{"screen"}, "unknown subcommand 'screen' (did you mean 'screens'?)"},
      {{"pointer-mvoe"}, "unknown subcommand 'pointer-mvoe' (did you mean 'pointer-move'?)"},
      {{"Doctor"}, "unknown subcommand 'Doctor' (did you mean 'doctor'?)"},
      {{"frobnicate"}, "unknown subcommand 'frobnicate'"},
      {{"--verbose"}, "unknown option '--verbose'"},
      {{"--verison"}, "unknown option '--verison' (did you mean '--version'?)"},
      {{"screens", "--version"}, "unknown option '--version'"},
      {{"screens", "-V"}, "unknown option '-V'"},
      {{"screens", "extra"}, "unexpected argument 'extra'"},
      {{"pointer-move", "x", "1"}, "unexpected argument 'x' (did you mean '--x'?)"},
      {{"pointer-move", "--z", "1"}, "unknown option '--z' (did you mean '--x'?)"},
      {{"pointer-move", "-x", "1"}, "unknown option '-x' (did you mean '--x'?)"},
      {{"type", "--delay", "5"}, "unknown option '--delay' (did you mean '--delay-ms'?)"},
      {{"pointer-move", "--x", "2147483648", "--y", "0"},
       "invalid value '2147483648' for '--x <X>': expected an integer from -2147483648 to "
       "2147483647"},
      {{"pointer-move", "--x", "-2147483649", "--y", "0"},
       "invalid value '-2147483649' for '--x <X>': expected an integer from -2147483648 to "
       "2147483647"},
      // In --x --help the help text is the value of --x.
      {{"pointer-move", "--x", "--help"},
       "invalid value '--help' for '--x <X>': expected an integer from -2147483648 to 2147483647"},
      {{"zoom", "--x", "0", "--y", "0", "--w", "-5", "--h", "5"},
       "option '--w <W>' needs a value (write '--w=-5' for a value that begins with '-')"},
      {{"pointer-click", "--x", "1", "--y", "2", "--count", "-1"},
       "option '--count <COUNT>' needs a value (write '--count=-1' for a value that begins with "
       "'-')"},
      {{"pointer-click", "--x", "1", "--y", "2", "--count=-1"},
       "invalid value '-1' for '--count <COUNT>': expected an integer from 0 to 4294967295"},
      {{"pointer-click", "--x", "1", "--y", "2", "--count=-0"},
       "invalid value '-0' for '--count <COUNT>': expected an integer from 0 to 4294967295"},
      {{"pointer-click", "--x", "1", "--y", "2", "--count", "4294967296"},
       "invalid value '4294967296' for '--count <COUNT>': expected an integer from 0 to "
       "4294967295"},
      {{"type", "--text", "a", "--delay-ms", "18446744073709551616"},
       "invalid value '18446744073709551616' for '--delay-ms <DELAY_MS>': expected an integer "
       "from 0 to 18446744073709551615"},
      {{"hold-key", "--duration-ms", "500"}, "missing required option: --key <KEYS>"},
      {{"app-under-point"}, "missing required options: --x <X>, --y <Y>"},
      {{"pointer-drag", "--from-y", "1"},
       "missing required options: --from-x <FROM_X>, --to-x <TO_X>, --to-y <TO_Y>"},
      {{"key-sequence", "--keys", "a", "--keys", "b"},
       "option '--keys <KEYS>' was given more than once"},
      {{"pointer-move", "--x", "1", "--x", "1", "--y", "2"},
       "option '--x <X>' was given more than once"},
      {{"type", "--text", "-x"},
       "option '--text <TEXT>' needs a value (write '--text=-x' for a value that begins with '-')"},
      {{"type", "--text"}, "option '--text <TEXT>' needs a value"},
      // A flag given a value is refused, naming what was given.
      {{"session-start", "--foreground=yes"},
       "option '--foreground' takes no value (given '--foreground=yes')"},
      {{"session-start", "--foreground="},
       "option '--foreground' takes no value (given '--foreground=')"},
      {{"screens", "--help=x"}, "option '--help' takes no value (given '--help=x')"},
      {{"zoom", "-h=1"}, "option '-h' takes no value (given '-h=1')"},
      {{"--help=1"}, "option '--help' takes no value (given '--help=1')"},
      {{"--version="}, "option '--version' takes no value (given '--version=')"},
      {{"-V=1"}, "option '-V' takes no value (given '-V=1')"},
      {{"help", "--help=x"}, "option '--help' takes no value (given '--help=x')"},
      // Unknown options are named with their value; the top level's own flags are unknown
      // after a subcommand.
      {{"screens", "--version=1"}, "unknown option '--version=1'"},
      {{"pointer-move", "--z=1"}, "unknown option '--z=1' (did you mean '--x'?)"},
      {{"pointer-move", "--=1"}, "unknown option '--=1'"},
      {{"--=1"}, "unknown option '--=1'"},
      // "--" ends nothing: there are no positional arguments.
      {{"pointer-move", "--", "--x", "1", "--y", "2"},
       "'--' is not accepted (there are no positional arguments)"},
      {{"pointer-move", "--x", "1", "--y", "2", "--"},
       "'--' is not accepted (there are no positional arguments)"},
      {{"--", "screens"}, "'--' is not accepted (there are no positional arguments)"},
      {{"help", "--"}, "'--' is not accepted (there are no positional arguments)"},
      // Read as the value of an option that takes any value, "--" fails as that value.
      {{"pointer-move", "--x", "--", "--y", "2"},
       "invalid value '--' for '--x <X>': expected an integer from -2147483648 to 2147483647"},
      {{"session-start", "--foreground", "--foreground"},
       "option '--foreground' was given more than once"},
      {{"screenshot", "--display"}, "option '--display <DISPLAY>' needs a value"},
      {{"zoom", "--display", "--x", "1", "--y", "2", "--w", "3", "--h", "4"},
       "option '--display <DISPLAY>' needs a value"},
      {{"pointer-move", "--x"}, "option '--x <X>' needs a value"},
      {{"help", "nosuch"}, "unknown subcommand 'nosuch'"},
      {{"help", "scren"}, "unknown subcommand 'scren' (did you mean 'screens'?)"},
      {{"help", "zoom", "extra"}, "unexpected argument 'extra'"},
      {{"help", "--x"}, "unknown option '--x'"},
      {{"help", "-V"}, "unknown option '-V'"},
      {{"help", "nosuch", "--help"}, "unknown subcommand 'nosuch'"},
      {{"type", "--text", "\xff"},
       "invalid value '\xef\xbf\xbd' for '--text <TEXT>': not valid UTF-8"},
      {{"activate-window", "--window=a\xc3"},
       "invalid value 'a\xef\xbf\xbd' for '--window <WINDOW>': not valid UTF-8"},
      {{"scr\xe9"}, "unknown subcommand 'scr\xef\xbf\xbd'"},
      // Control characters are shown escaped: the message stays one line and cannot
      // drive the terminal.
      {{"pointer-move", "--x",
        "\x1b]0;TITLE\x07"
        "5",
        "--y", "1"},
       "invalid value '\\u001b]0;TITLE\\u00075' for '--x <X>': expected an integer from "
       "-2147483648 to 2147483647"},
      {{"pointer-move", "--x", "5\n", "--y", "1"},
       "invalid value '5\\u000a' for '--x <X>': expected an integer from -2147483648 to "
       "2147483647"},
      {{"pointer-click", "--x", "1", "--y", "2", "--count=\x7f\t"},
       "invalid value '\\u007f\\u0009' for '--count <COUNT>': expected an integer from 0 to "
       "4294967295"},
      // C1 controls (U+009B is a one-character CSI) too, next to a repaired byte.
      {{"scr\xc2\x9b\xff"}, "unknown subcommand 'scr\\u009b\xef\xbf\xbd'"},
      {{"pointer-move", "--\x1b[2J"}, "unknown option '--\\u001b[2J'"},
      {{"type", "--text", "-\r"},
       "option '--text <TEXT>' needs a value (write '--text=-\\u000d' for a value that begins "
       "with '-')"},
      // Printable text beyond ASCII is left as it is.
      {{"type", "--text", "a", "--delay-ms", "\xc2\xa0\xe2\x80\xaf"},
       "invalid value '\xc2\xa0\xe2\x80\xaf' for '--delay-ms <DELAY_MS>': expected an integer "
       "from 0 to 18446744073709551615"},
  };
  // Only the first line is compared. The usage and hint lines are pinned once in UsageErrorLayout.
  // If there is no newline, find returns npos and substr keeps the whole text.
  for (const Rejected& c : cases) {
    auto result = parse(c.args);
    ASSERT_TRUE(std::holds_alternative<ParseExit>(result)) << describe(c.args);
    const ParseExit& exit = std::get<ParseExit>(result);
    // Status 2 marks a usage error, as opposed to the 0 of help and version.
    EXPECT_EQ(exit.status, 2) << describe(c.args);
    EXPECT_TRUE(exit.to_stderr) << describe(c.args);
    // Every error message starts with the program name and a colon.
    EXPECT_EQ(exit.text.substr(0, exit.text.find('\n')), "paneweld: " + c.message)
        << describe(c.args);
  }
}

// The grammar of each value kind: anything but plain decimal (or a float word) is refused.
TEST(CliParse, ValueGrammars) {
  // The integer grammar is optional sign then ASCII decimal digits only. Refused: surrounding
  // spaces, digit separators, hex, exponents, fractions, a lone or doubled sign, non-ASCII digits
  // and words.
  const char* bad_integers[] = {"",    " 5", "5 ", "1,000", "1_000", "0x10", "1e3",
                                "5.0", "+",  "-",  "+-1",   "--1",   "٣",    "five"};
  for (const char* v : bad_integers) {
    // The '=' form ensures a leading '-' or an empty string is read as the value, not as a new
    // option or a missing value.
    auto result = parse({"pointer-move", std::string("--x=") + v, "--y", "0"});
    EXPECT_TRUE(std::holds_alternative<ParseExit>(result)) << "[" << v << "]";
    // Each bad text is tried on the signed --x and on the unsigned --count, so both integer kinds
    // are held to the same grammar.
    auto count = parse({"pointer-click", "--x", "0", "--y", "0", std::string("--count=") + v});
    EXPECT_TRUE(std::holds_alternative<ParseExit>(count)) << "[" << v << "]";
  }
  // Floats allow signs, exponents, bare leading or trailing dots, and infinity/NaN words. Refused:
  // hex floats, incomplete exponents, truncated words, NaN payloads, comma decimals, suffixes and
  // surrounding spaces. Only refusal is checked here, not the message.
  const char* bad_floats[] = {"",    ".",     "e5",   "1e",  "1e+",    "0x1p3",
                              " 1",  "1 ",    "inf ", "in",  "nan(1)", "infinit",
                              "1,5", "1.2.3", "--1",  "+-1", "1f"};
  for (const char* v : bad_floats) {
    auto result = parse({"pointer-scroll", "--x", "0", "--y", "0", std::string("--dx=") + v});
    EXPECT_TRUE(std::holds_alternative<ParseExit>(result)) << "[" << v << "]";
  }
}

// The usage line and the pointer to --help follow every message.
TEST(CliParse, UsageErrorLayout) {
  // A subcommand error has three lines: the message, a usage line built from that subcommand's
  // options, and a hint naming its own --help.
  auto sub = std::get<ParseExit>(parse({"app-under-point", "--x", "1"}));
  EXPECT_EQ(sub.text,
            "paneweld: missing required option: --y <Y>\n"
            "Usage: paneweld app-under-point --x <X> --y <Y>\n"
            "Try 'paneweld app-under-point --help' for more information.\n");
  // Before any subcommand is known, the usage line is the generic top-level one.
  auto top = std::get<ParseExit>(parse({"screen"}));
  EXPECT_EQ(top.text,
            "paneweld: unknown subcommand 'screen' (did you mean 'screens'?)\n"
            "Usage: paneweld <SUBCOMMAND> [OPTIONS]\n"
            "Try 'paneweld --help' for more information.\n");
  // The help subcommand's errors show its own usage line, as any subcommand's do.
  for (std::vector<std::string> args : {std::vector<std::string>{"help", "zoom", "extra"},
                                        {"help", "nosuch"},
                                        {"help", "--help=1"}}) {
    // Everything after the first line, meaning the usage and hint lines that belong to help
    // itself.
    std::string text = std::get<ParseExit>(parse(args)).text;
    EXPECT_EQ(text.substr(text.find('\n') + 1),
              "Usage: paneweld help [SUBCOMMAND]\n"
              "Try 'paneweld help --help' for more information.\n")
        << describe(args);
  }
}

// Whatever an argument holds, wherever it is echoed, the message is three lines of UTF-8
// with no control character but their line ends.
TEST(CliParse, EchoedArgumentsCannotBreakTheMessage) {
  // A title change, line breaks, a screen clear, DEL, the one-character CSI and NEL of C1,
  // a control after an invalid byte, NUL.
  const std::string hostile[] = {"\x1b]0;TITLE\x07", "a\nb",     "\r",
                                 "\x1b[2J\x1b[H",    "\t\x7f",   "\xc2\x9bK",
                                 "\xc2\x85",         "\xff\x1b", std::string(1, '\0')};
  // Places the hostile value in each spot where an argument can be echoed. These spots are the
  // subcommand name, short and long option names, the target of help, a surplus argument, an
  // integer value in both forms, a '-'-leading text value (which triggers the '=' hint), and a
  // flag's value.
  auto templates = [](const std::string& v) {
    return std::vector<std::vector<std::string>>{
        {v},
        {"-" + v},
        {"--" + v + "=1"},
        {"help", v},
        {"help", "zoom", v},
        {"screens", v},
        {"screens", "--" + v},
        {"pointer-move", "--x", v, "--y", "1"},
        {"pointer-move", "--x=" + v, "--y", "1"},
        {"pointer-click", "--x", "1", "--y", "1", "--count", v},
        {"type", "--text", "-" + v},
        {"session-start", "--foreground=" + v},
    };
  };
  // C0 but the line ends, DEL, and C1 (0xc2 0x80 to 0xc2 0x9f).
  auto has_control = [](std::string_view text) {
    // Scans bytes. In UTF-8 a C1 control is 0xc2 followed by 0x80 to 0x9f, so a 0xc2 lead followed
    // by any byte below 0xa0 counts. That test relies on the text being valid UTF-8, which is
    // checked separately below.
    for (size_t i = 0; i < text.size(); ++i) {
      unsigned char c = static_cast<unsigned char>(text[i]);
      if ((c < 0x20 && c != '\n') || c == 0x7f) return true;
      if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xa0)
        return true;
    }
    return false;
  };
  // Every hostile value must be refused in every position.
  for (const std::string& v : hostile) {
    for (const auto& args : templates(v)) {
      auto result = parse(args);
      ASSERT_TRUE(std::holds_alternative<ParseExit>(result)) << describe(args);
      const std::string& text = std::get<ParseExit>(result).text;
      EXPECT_TRUE(json::valid_utf8(text)) << describe(args);
      // Exactly three newlines means the message, usage and hint lines each end once, and no
      // echoed byte added a line.
      EXPECT_EQ(std::ranges::count(text, '\n'), 3) << describe(args) << text;
      EXPECT_FALSE(has_control(text)) << describe(args) << text;
    }
  }
}

// Two command lines that must print identical text. Comparing them keeps the test independent of
// the help wording.
struct Shown {
  std::vector<std::string> args;
  std::vector<std::string> same_as;  // another command line printing the same text
};

// Help and version exit with status 0 on stdout. Help wins wherever it appears: after a value,
// before a bogus option, or in place of a text option's value. "help X" equals "X --help". A -h or
// --help after the help subcommand shows help's own page.
TEST(CliParse, HelpAndVersion) {
  const Shown cases[] = {
      {{"--help"}, {"-h"}},
      {{"help"}, {"--help"}},
      {{"help", "zoom"}, {"zoom", "--help"}},
      {{"zoom", "-h"}, {"zoom", "--help"}},
      // Help wins wherever it stands, also after an option left without its value.
      {{"type", "--text", "--help"}, {"type", "-h"}},
      {{"type", "--text", "-h"}, {"type", "-h"}},
      {{"pointer-move", "--x", "1", "--help", "--bogus"}, {"pointer-move", "-h"}},
      {{"help", "help"}, {"help", "--help"}},
      // After `help`, as after any subcommand, -h or --help shows its own help.
      {{"help", "-h"}, {"help", "--help"}},
      {{"help", "zoom", "--help"}, {"help", "--help"}},
      {{"help", "help", "-h"}, {"help", "--help"}},
      {{"--version"}, {"-V"}},
      {{"--help", "screens"}, {"-h"}},
  };
  for (const Shown& c : cases) {
    auto a = parse(c.args);
    auto b = parse(c.same_as);
    ASSERT_TRUE(std::holds_alternative<ParseExit>(a)) << describe(c.args);
    ASSERT_TRUE(std::holds_alternative<ParseExit>(b)) << describe(c.same_as);
    const ParseExit& shown = std::get<ParseExit>(a);
    // Status 0 and stdout, unlike every case in UsageErrors.
    EXPECT_EQ(shown.status, 0) << describe(c.args);
    EXPECT_FALSE(shown.to_stderr) << describe(c.args);
    EXPECT_EQ(shown.text, std::get<ParseExit>(b).text) << describe(c.args);
  }
  // The version text is the program name, a space, the version and a newline.
  EXPECT_EQ(std::get<ParseExit>(parse({"-V"})).text, "paneweld 0.1.0\n");
}

TEST(CliParse, NoArgumentsShowsHelpOnStderr) {
  auto none = std::get<ParseExit>(parse({}));
  EXPECT_EQ(none.status, 2);
  EXPECT_TRUE(none.to_stderr);
  EXPECT_EQ(none.text, std::get<ParseExit>(parse({"--help"})).text);
}

// The top help lists every subcommand with its about text, in order, then help; each
// subcommand's help lists its options in order with value names and defaults, then -h.
TEST(CliHelp, ListsSubcommandsAndOptionsInOrder) {
  // Searching from the previous match position ensures the listing follows table order, not just
  // that each name appears.
  CliDef def = build_cli();
  std::string top = std::get<ParseExit>(parse({"--help"})).text;
  // rfind with start position 0 can only match at 0, so this is a starts-with test.
  EXPECT_EQ(top.rfind("paneweld for Linux computer-use tooling.\n", 0), 0u);
  size_t at = 0;
  for (const SubcommandDef& sub : def.subcommands) {
    // Two leading spaces and a trailing space keep one name from matching as part of another; "
    // screens " does not match inside "  screenshot ".
    size_t found = top.find("  " + std::string(sub.name) + " ", at);
    ASSERT_NE(found, std::string::npos) << sub.name;
    // The about text is searched from the name onward, so it must follow its own name.
    EXPECT_NE(top.find(sub.about, found), std::string::npos) << sub.name;
    at = found;
  }
  // The help entry comes after all table subcommands, and the top level alone lists -V, --version.
  EXPECT_NE(top.find("  help ", at), std::string::npos);
  EXPECT_NE(top.find("-V, --version"), std::string::npos);

  // Each subcommand's help starts with its about line and lists its options after "Options:" in
  // table order, with -h last. It never shows -V, since version belongs only to the top level.
  for (const SubcommandDef& sub : def.subcommands) {
    std::string help = std::get<ParseExit>(parse({"help", std::string(sub.name)})).text;
    EXPECT_EQ(help.rfind(std::string(sub.about) + "\n", 0), 0u) << sub.name;
    size_t pos = help.find("Options:");
    for (const OptionDef& o : sub.options) {
      size_t found = help.find("--" + std::string(o.name), pos);
      ASSERT_NE(found, std::string::npos) << sub.name << " " << o.name;
      pos = found;
    }
    EXPECT_NE(help.find("-h, --help", pos), std::string::npos) << sub.name;
    EXPECT_EQ(help.find("-V"), std::string::npos) << sub.name;
  }

  // Pins the exact layout. Optional options are in brackets, required ones bare, repeatable ones
  // followed by "...". Each line gives the value kind, "required" or "repeatable", and any default
  // in brackets, and the descriptions are aligned to the widest option.
  std::string click = std::get<ParseExit>(parse({"pointer-click", "--help"})).text;
  EXPECT_EQ(click,
            "Click at a global point\n"
            "\n"
            "Usage: paneweld pointer-click [--modifier <MODIFIERS>]... --x <X> --y <Y> "
            "[--button <BUTTON>] [--count <COUNT>]\n"
            "\n"
            "Options:\n"
            "      --modifier <MODIFIERS>  text, repeatable\n"
            "      --x <X>                 integer, required\n"
            "      --y <Y>                 integer, required\n"
            "      --button <BUTTON>       text [default: left]\n"
            "      --count <COUNT>         integer, 0 or more [default: 1]\n"
            "  -h, --help                  Show this help\n");
  // A required repeatable option appears without brackets but keeps the "...".
  std::string hold = std::get<ParseExit>(parse({"hold-key", "--help"})).text;
  EXPECT_NE(hold.find("Usage: paneweld hold-key --key <KEYS>... --duration-ms <DURATION_MS>\n"),
            std::string::npos);
  // Number options show their default in the same bracket style as integers and text.
  std::string scroll = std::get<ParseExit>(parse({"pointer-scroll", "--help"})).text;
  EXPECT_NE(scroll.find("--dx <DX>  number [default: 0]"), std::string::npos);
}

// The defaults are kept as text for the help lines. The same address on two calls shows that
// default_delay_ms returns a reference to one stored string rather than forming a new one each
// call.
TEST(CliDefaults, TextsAreFormedOnceAndKept) {
  EXPECT_EQ(default_scroll_delta(), "0");
  EXPECT_EQ(default_delay_ms(), "12");
  EXPECT_EQ(default_foreground(), "false");
  EXPECT_EQ(default_count(), "1");
  EXPECT_EQ(&default_delay_ms(), &default_delay_ms());
}

}  // namespace
}  // namespace paneweld
