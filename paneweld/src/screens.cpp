#include "screens.h"

namespace paneweld {

Result<std::vector<ScreenInfo>> list_screens(WaylandSession&) {
  return errorchain::fail("screens: not built yet");
}

}  // namespace paneweld
