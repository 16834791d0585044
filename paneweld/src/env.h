// Reading the environment as UTF-8 text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "json/utf8.h"

namespace paneweld {

using json::valid_utf8;

// The variable's value when it is set and valid UTF-8.
std::optional<std::string> env_utf8(const char* name);

// Where our runtime files go: XDG_RUNTIME_DIR when set and valid UTF-8 (even empty), else "/tmp".
std::string runtime_dir();

}  // namespace paneweld
