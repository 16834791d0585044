// File logging for the desktop programs: one process-wide logger, set up once.
#pragma once

#include <string_view>

namespace penwick {

void init_logging(std::string_view app_name);

}  // namespace penwick
