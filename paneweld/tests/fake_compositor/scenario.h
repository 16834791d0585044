// What the fake compositor does, read from a small line-based file.
//
// Each line is a directive: a word, then key=value fields (a value may be "quoted"), e.g.
//   output name=DP-1 mode=1920x1080@60000:1 logical=0,0,1920,1080 xdg-name="Monitor 1"
// A key may repeat (several mode= or buffer= fields). '#' starts a comment.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace fake {

struct Directive {
  std::string word;
  std::vector<std::string> args;                            // bare words after `word`
  std::vector<std::pair<std::string, std::string>> fields;  // key=value, in order

  // The first value of `key`, or nullopt.
  std::optional<std::string> get(const std::string& key) const;
  std::string get_or(const std::string& key, const std::string& fallback) const;
  int64_t get_int(const std::string& key, int64_t fallback) const;
  // Every value of `key`, in order.
  std::vector<std::string> all(const std::string& key) const;
};

struct Scenario {
  std::vector<Directive> directives;

  // Directives with the given word, in file order.
  std::vector<const Directive*> with(const std::string& word) const;
};

// Exits with a message on a line it cannot read: a broken scenario is a broken test.
Scenario read_scenario(const std::string& path);

// "a,b,c" -> numbers; accepts decimal and 0x hex.
std::vector<int64_t> numbers(const std::string& text, char sep = ',');
int64_t number(const std::string& text);

}  // namespace fake
