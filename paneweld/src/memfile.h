// Anonymous memory files that carry data to the compositor.
#pragma once

#include "output.h"

namespace paneweld {

// A memory file named `name`. Without memfd_create it is a new file "<name>-<pid>" in the
// runtime directory, created exclusively and unlinked at once; failing that, the error
// goes under `fallback_context`.
Result<int> create_memory_file(const char* name, const char* fallback_context);

}  // namespace paneweld
