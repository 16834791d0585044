// Names of wl_shm pixel formats.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace paneweld {

// The format's entry name in the wl_shm format enumeration in UpperCamelCase without
// underscores ("Xrgb8888A8"), or nullopt when the enumeration has no such code.
std::optional<std::string_view> shm_format_name(uint32_t format);

}  // namespace paneweld
