// Fuzzes the browser channel's Message decoder: no input crashes it, hangs it or takes it past
// its depth limit, a refusal points inside the input, and what it accepts survives being
// encoded and decoded again unchanged.
#include <cstddef>
#include <cstdint>
#include <string>

#include "check.h"
#include "main.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  tabwick::Message message;
  json::ReadError error;
  if (!tabwick::decode_message(body, message, error)) {
    fuzz::check_refusal(body, error);
    return 0;
  }
  std::string encoded = tabwick::encode_message(message);
  tabwick::Message again;
  fuzz::require(tabwick::decode_message(encoded, again, error), "an encoded message decodes");
  fuzz::require(again.type == message.type && again.data == message.data,
                "a message survives encoding");
  return 0;
}
