// Checks shared by the fuzz targets: what a decoder refuses, it refuses with a position that
// lies inside the input.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "json/reader.h"

namespace fuzz {

inline void require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "broken: %s\n", what);
    std::abort();
  }
}

inline void check_refusal(std::string_view input, const json::ReadError& error) {
  require(!error.message.empty(), "a refusal has a message");
  // The line exists, and the column lies on it.
  size_t line = 1, line_start = 0;
  for (size_t i = 0; i < input.size() && line < error.line; ++i) {
    if (input[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  require(line == error.line, "the error's line exists");
  size_t line_end = input.find('\n', line_start);
  size_t line_length = (line_end == std::string_view::npos ? input.size() : line_end) - line_start;
  require(error.column <= line_length, "the error's column lies on its line");
}

}  // namespace fuzz
