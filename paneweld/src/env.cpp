#include "env.h"

#include <cstdlib>

namespace paneweld {

std::optional<std::string> env_utf8(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

std::string runtime_dir() {
  return env_utf8("XDG_RUNTIME_DIR").value_or("/tmp");
}

}  // namespace paneweld
