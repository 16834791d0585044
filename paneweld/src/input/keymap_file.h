// The file that carries a keymap to the compositor.
#pragma once

#include <string_view>

#include "output.h"

namespace paneweld {

inline constexpr const char* KEYMAP_MEMFD_NAME = "paneweld-keymap";

// A descriptor, positioned after the data, of an anonymous memory file holding
// `keymap_text` and one NUL byte. Without memfd_create it is a new file in the runtime
// directory (else "/tmp"), created exclusively and unlinked at once.
Result<int> write_keymap_file(std::string_view keymap_text);

}  // namespace paneweld
