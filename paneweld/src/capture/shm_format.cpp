/*
 * Finds a wl_shm format code's name by a linear scan of a constant table filled from an included
 * list of code and name pairs.
 */
#include "capture/shm_format.h"

namespace paneweld {

namespace {

struct FormatName {
  uint32_t code;
  std::string_view name;
};

constexpr FormatName kFormats[] = {
#include "shm-format-names.inc"
};

}  // namespace

std::optional<std::string_view> shm_format_name(uint32_t format) {
  for (const FormatName& f : kFormats)
    if (f.code == format) return f.name;
  return std::nullopt;
}

}  // namespace paneweld
