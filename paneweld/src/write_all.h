// Writing a whole buffer to a descriptor: a pipe or a terminal may take it in parts.
#pragma once

#include <string_view>

#include "errorchain/error_chain.h"

namespace paneweld {

// Writes every byte of `bytes` to `fd`, through partial writes and interrupted calls.
errorchain::Result<void> write_all(int fd, std::string_view bytes);

}  // namespace paneweld
