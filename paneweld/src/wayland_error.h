// The text of a failed dispatch on the compositor connection.
#pragma once

#include "output.h"

struct wl_display;

namespace paneweld {

// Routes every message of the client library into memory instead of stderr, for the
// connection about to be made. The first fatal one is kept: it carries what the library knows of a
// bad event or of the compositor's protocol error message.
void capture_library_log();

// "Backend error: <e>: <e>" where <e> is the connection's error, or
// "Bad message for object ..." when the compositor sent an event that does not
// match its interface.
ErrorChain describe_dispatch_error(wl_display* display);

}  // namespace paneweld
