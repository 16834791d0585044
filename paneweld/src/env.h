// Reading the environment as UTF-8 text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace paneweld {

bool valid_utf8(std::string_view s);

// The variable's value when it is set and valid UTF-8.
std::optional<std::string> env_utf8(const char* name);

}  // namespace paneweld
