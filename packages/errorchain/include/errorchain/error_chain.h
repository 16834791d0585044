// A failure value: a message with the chain of causes under it.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace errorchain {

class ErrorChain {
 public:
  explicit ErrorChain(std::string message) { messages_.push_back(std::move(message)); }

  // The error of a failed system call: "Broken pipe (os error 32)".
  static ErrorChain from_errno(int err);

  // Wraps this error under a new outermost message.
  ErrorChain context(std::string message) &&;
  ErrorChain context(std::string message) const&;

  // The outermost message.
  const std::string& message() const { return messages_.front(); }
  // Every message, outermost first.
  const std::vector<std::string>& chain() const { return messages_; }

  // All messages joined by `sep`, outermost first.
  std::string join(std::string_view sep = ": ") const;

  // Multi-line report: "Error: " + message, then a "Caused by:" block listing the causes.
  std::string report() const;

 private:
  std::vector<std::string> messages_;  // outermost first
};

template <class T>
using Result = std::expected<T, ErrorChain>;

inline std::unexpected<ErrorChain> fail(std::string message) {
  return std::unexpected(ErrorChain(std::move(message)));
}
inline std::unexpected<ErrorChain> fail(ErrorChain error) {
  return std::unexpected(std::move(error));
}
inline std::unexpected<ErrorChain> fail_errno(int err) {
  return std::unexpected(ErrorChain::from_errno(err));
}

// "<description> (os error <n>)"
std::string os_error_text(int err);

}  // namespace errorchain
