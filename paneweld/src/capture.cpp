#include "capture.h"

namespace paneweld {

Result<ScreenshotResult> screenshot(WaylandSession&, const std::optional<std::string>&) {
  return errorchain::fail("screenshot: not built yet");
}

Result<EncodedImage> zoom(WaylandSession&, const std::optional<std::string>&, const ZoomRegion&) {
  return errorchain::fail("zoom: not built yet");
}

}  // namespace paneweld
