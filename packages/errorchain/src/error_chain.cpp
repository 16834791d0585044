/*
 * Builds and renders ErrorChain values. messages_ is kept outermost first, so context() inserts at
 * the front, and join() and report() read index 0 as the headline and the rest as causes. The
 * rvalue context() changes the chain in place and moves it out. The const& overload copies first
 * and then hands the copy to the rvalue one.
 */
#include "errorchain/error_chain.h"

#include <cstdio>
#include <cstring>

namespace errorchain {

std::string os_error_text(int err) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  const char* text = strerror_r(err, buf, sizeof buf);
  // text may point at buf or at a string owned by the C library, so it is copied here before buf
  // goes out of scope.
  std::string out(text);
  out += " (os error ";
  out += std::to_string(err);
  out += ')';
  return out;
}

ErrorChain ErrorChain::from_errno(int err) {
  return ErrorChain(os_error_text(err));
}

ErrorChain ErrorChain::context(std::string message) && {
  // Inserting at the front shifts every existing message, so each context() costs time linear in
  // the chain length.
  messages_.insert(messages_.begin(), std::move(message));
  return std::move(*this);
}

ErrorChain ErrorChain::context(std::string message) const& {
  ErrorChain copy = *this;
  return std::move(copy).context(std::move(message));
}

std::string ErrorChain::join(std::string_view sep) const {
  std::string out;
  for (size_t i = 0; i < messages_.size(); ++i) {
    if (i) out += sep;
    out += messages_[i];
  }
  return out;
}

std::string ErrorChain::report() const {
  std::string out = "Error: " + messages_.front() + "\n";
  if (messages_.size() == 1) return out;
  out += "\nCaused by:\n";
  // A single cause is indented without an index; only three or more messages get numbered causes.
  if (messages_.size() == 2) {
    out += "    " + messages_[1] + "\n";
    return out;
  }
  for (size_t i = 1; i < messages_.size(); ++i) {
    char index[32];
    // The width 5 right-aligns the index after four spaces. For example, i = 1 prints "    0: ",
    // so causes are numbered from 0.
    std::snprintf(index, sizeof index, "%5zu: ", i - 1);
    out += index + messages_[i] + "\n";
  }
  return out;
}

}  // namespace errorchain
