#include "output.h"

namespace paneweld {

Result<void> print_doctor_report(const DoctorReport&) { return errorchain::fail("output: not built yet"); }
Result<void> print_screens(const std::vector<ScreenInfo>&) { return errorchain::fail("output: not built yet"); }
Result<void> print_windows(const std::vector<WindowInfo>&) { return errorchain::fail("output: not built yet"); }
Result<void> print_app_info(const std::optional<AppInfo>&) { return errorchain::fail("output: not built yet"); }
Result<void> print_json_value(const JsonValue&) { return errorchain::fail("output: not built yet"); }
Result<void> print_screenshot_result(const ScreenshotResult&) { return errorchain::fail("output: not built yet"); }
Result<void> print_encoded_image(const EncodedImage&) { return errorchain::fail("output: not built yet"); }
Result<void> print_pointer_result(const PointerResult&) { return errorchain::fail("output: not built yet"); }
Result<void> print_drag_result(const DragResult&) { return errorchain::fail("output: not built yet"); }
Result<void> print_mouse_button_result(const MouseButtonResult&) { return errorchain::fail("output: not built yet"); }
Result<void> print_key_result(const KeyResult&) { return errorchain::fail("output: not built yet"); }
Result<void> print_type_result(const TypeResult&) { return errorchain::fail("output: not built yet"); }

}  // namespace paneweld
