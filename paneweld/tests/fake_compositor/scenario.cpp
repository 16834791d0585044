/*
 * Reads a scenario file line by line into Directives. Each line is split into tokens that honour
 * double quotes and '#' comments. The first token becomes the directive word, tokens containing
 * '=' become ordered key/value fields, and the rest become bare args. Lookups on a Directive scan
 * the fields linearly, so get returns the first of a repeated key while all returns every one. Any
 * unreadable file, quote or number ends the process with status 2 instead of returning an error.
 */
#include "scenario.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace fake {

namespace {

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "fake compositor: %s\n", what.c_str());
  std::exit(2);
}

// Splits a line into tokens; a token may contain key="value with blanks".
std::vector<std::string> tokens(const std::string& line) {
  std::vector<std::string> out;
  std::string cur;
  // Quotes only group text and are dropped, so key="a b" yields the token key=a b. any records
  // that a token has begun, so a bare "" still yields one empty token.
  bool quoted = false, any = false;
  for (char c : line) {
    if (c == '"') {
      quoted = !quoted;
      any = true;
    } else if (!quoted && c == '#') {
      break;
    } else if (!quoted && (c == ' ' || c == '\t')) {
      if (any) out.push_back(cur);
      cur.clear();
      any = false;
    } else {
      cur += c;
      any = true;
    }
  }
  // An odd number of quotes on a line is fatal.
  if (quoted) die("unterminated quote in: " + line);
  if (any) out.push_back(cur);
  return out;
}

}  // namespace

std::optional<std::string> Directive::get(const std::string& key) const {
  for (const auto& [k, v] : fields)
    if (k == key) return v;
  return std::nullopt;
}

std::string Directive::get_or(const std::string& key, const std::string& fallback) const {
  return get(key).value_or(fallback);
}

int64_t Directive::get_int(const std::string& key, int64_t fallback) const {
  auto v = get(key);
  // The fallback applies only when the key is absent; a present but non-numeric value ends the
  // process inside number.
  return v ? number(*v) : fallback;
}

std::vector<std::string> Directive::all(const std::string& key) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields)
    if (k == key) out.push_back(v);
  return out;
}

std::vector<const Directive*> Scenario::with(const std::string& word) const {
  std::vector<const Directive*> out;
  for (const Directive& d : directives)
    if (d.word == word) out.push_back(&d);
  return out;
}

int64_t number(const std::string& text) {
  char* end = nullptr;
  // Base 0 accepts decimal, 0x hex and leading-0 octal, so "0x10" gives 16 and "010" gives 8; text
  // with anything left after the digits is fatal.
  long long v = std::strtoll(text.c_str(), &end, 0);
  if (text.empty() || *end != '\0') die("not a number: " + text);
  return v;
}

std::vector<int64_t> numbers(const std::string& text, char sep) {
  std::vector<int64_t> out;
  std::stringstream in(text);
  std::string part;
  while (std::getline(in, part, sep)) out.push_back(number(part));
  return out;
}

Scenario read_scenario(const std::string& path) {
  std::ifstream in(path);
  if (!in) die("cannot read scenario " + path);
  Scenario scenario;
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> t = tokens(line);
    // Blank and comment-only lines produce no directive.
    if (t.empty()) continue;
    Directive d;
    d.word = t[0];
    for (size_t i = 1; i < t.size(); ++i) {
      // Splitting at the first '=' lets a value contain '=': a=b=c gives key a and value b=c.
      size_t eq = t[i].find('=');
      if (eq == std::string::npos)
        d.args.push_back(t[i]);
      else
        d.fields.emplace_back(t[i].substr(0, eq), t[i].substr(eq + 1));
    }
    scenario.directives.push_back(std::move(d));
  }
  return scenario;
}

}  // namespace fake
