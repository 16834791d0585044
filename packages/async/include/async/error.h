// Errors of the async primitives.
#pragma once

#include <system_error>

namespace async {

enum class Error {
  // The other end of a channel is gone: "channel closed".
  channel_closed = 1,
};

const std::error_category& category();

inline std::error_code make_error_code(Error e) {
  return {static_cast<int>(e), category()};
}

}  // namespace async

template <>
struct std::is_error_code_enum<async::Error> : std::true_type {};
