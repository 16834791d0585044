#include "penwick/penwick.h"

namespace penwick {

void init_logging(std::string_view) {}

}  // namespace penwick
