/*
 * Gives async::Error its std::error_category: named "async", it maps channel_closed to "channel
 * closed" and any other value to a generic message.
 */
#include "async/error.h"

#include <string>

namespace async {

namespace {

class Category : public std::error_category {
 public:
  const char* name() const noexcept override { return "async"; }
  std::string message(int value) const override {
    switch (static_cast<Error>(value)) {
      case Error::channel_closed:
        return "channel closed";
    }
    return "unknown async error";
  }
};

}  // namespace

const std::error_category& category() {
  static const Category instance;
  return instance;
}

}  // namespace async
